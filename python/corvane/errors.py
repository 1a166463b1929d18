"""The one exception kind the command-line tools report as a single line instead of a traceback."""
from __future__ import annotations

from collections.abc import Callable


class InputError(ValueError):
    """A mistake in what the user supplied: a corpus, a checkpoint, a configuration or a flag. A
    ValueError, so code that calls the commands' main functions can catch it as one."""


def run_cli(main: Callable[[list[str] | None], int], prog: str, argv: list[str] | None = None) -> int:
    """Runs main(argv); an InputError becomes one line "prog: error: ..." on stderr and exit status 2,
    a Ctrl-C outside the training loop's own handling exit status 130."""
    import sys

    try:
        return main(argv)
    except InputError as e:
        sys.stderr.write(f"{prog}: error: {e}\n")  # one write: the lines of several ranks never interleave
        sys.stderr.flush()
        return 2
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return 130
