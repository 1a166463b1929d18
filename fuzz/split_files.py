"""How the directory targets read their input: the files of one directory, joined by SEPARATOR in a fixed
order of names (missing trailing parts mean missing files)."""
import os
import shutil

SEPARATOR = b"\n--corvane-file--\n"


def write_files(data, directory, names, fixed=None):
    """Makes directory afresh with the parts of data under names, and fixed ({name: bytes}) beside them."""
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    files = dict(fixed or {})
    files.update(zip(names, data.split(SEPARATOR)))
    for name, part in files.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(part)
