// Optimizers and learning-rate schedules of the nn submodule: SGD, AdamW and the schedules in the
// base order; Muon and the parameter-group view after the layers.
//
// Every optimizer takes a list of Variables or, as torch.optim does, a list of parameter groups: dicts with
// "params" and any of the optimizer's settings, the constructor's keywords being the defaults of the
// settings a group leaves out. `param_groups` gives a live view of each group.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "nn/muon.h"
#include "nn/optimizers.h"
#include "nn/schedules.h"
#include "python/bindings.h"

namespace corvane::python {

namespace {

// ---- Group settings as Python values: one table row per key.

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value).attr("__name__")); }

// Any object with __float__ passes, so ints and number-like scalars work while a str such as "0.1"
// is refused. bool is turned away first because Python's bool is an int with __float__, and
// lr=True would otherwise become 1.0. Only the type is checked here: a negative number or nan goes
// through to the caller.
float float_setting(const char* owner, const char* key, py::handle value) {
  if (PyBool_Check(value.ptr()) || !py::hasattr(value, "__float__"))
    throw py::type_error(std::string(owner) + ": " + key + " must be a number, got " + type_name(value));
  return static_cast<float>(value.cast<double>());
}

// Accepts the two bool objects alone. 0, 1 and other truthy values raise a TypeError instead of
// being converted.
bool bool_setting(const char* owner, const char* key, py::handle value) {
  if (!PyBool_Check(value.ptr()))
    throw py::type_error(std::string(owner) + ": " + key + " must be True or False, got " + type_name(value));
  return value.cast<bool>();
}

// An int within [low, high]; beyond it a ValueError naming the setting. Errors read "<owner>: <key> must be ...".
long long int_setting(const char* owner, const char* key, py::handle value, long long low, long long high) {
  // bool is a subclass of int, so PyLong_Check alone would let True through as 1.
  if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr()))
    throw py::type_error(std::string(owner) + ": " + key + " must be an int, got " + type_name(value));
  // A Python int has no size limit. Beyond long long the call returns -1 and sets overflow to +1
  // or -1, so the sign of overflow, not n, tells which bound was passed.
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // The message uses Python's own text of the value, since n no longer holds it after an overflow.
  const std::string shown = py::str(value);
  // n counts only when overflow is 0. For 2**70, n is -1 and overflow is 1; without the overflow
  // == 0 test the value would be reported as too small instead of too large.
  if (overflow < 0 || (overflow == 0 && n < low))
    throw py::value_error(std::string(owner) + ": " + key + " must be at least " + std::to_string(low) + ", got " + shown);
  if (overflow > 0 || n > high)
    throw py::value_error(std::string(owner) + ": " + key + " must be at most " + std::to_string(high) + ", got " + shown);
  return n;
}

// One key of a group as Python sees it. The accessors are plain function pointers, so the lambdas
// that fill them cannot capture anything. set receives the key again only to name it in error
// messages. A null set still leaves the key readable, and a false applies hides it from reads and
// refuses later writes.
template <class Settings>
struct Setting {
  const char* key;
  py::object (*get)(const Settings&);
  void (*set)(Settings&, const char* key, py::handle value);  // null: fixed at construction
  bool (*applies)(const Settings&);                           // null: every group has it
};

// Builds the row of a float field. The member pointer is a template argument and not a function
// parameter because the lambdas then need no capture, which is what lets them convert to the
// function pointers of Setting.
template <class S, float S::*F>
Setting<S> float_row(const char* key, bool (*applies)(const S&) = nullptr) {
  return {key, [](const S& s) -> py::object { return py::float_(s.*F); },
          [](S& s, const char* k, py::handle v) { s.*F = float_setting(S::optimizer, k, v); }, applies};
}

// These two split the Muon table by the group's update rule. Exactly one of them holds for a
// group, so a key tagged with one is absent from groups of the other.
bool muon_rule(const nn::MuonSettings& s) { return s.use_muon; }
bool adamw_rule(const nn::MuonSettings& s) { return !s.use_muon; }

// Declared without a body: each settings type needs its own specialization below, and one without
// it fails at link time. Row order is also the key order of the dict that read_group builds.
template <class Settings>
const std::vector<Setting<Settings>>& settings_table();

template <>
const std::vector<Setting<nn::SGDSettings>>& settings_table() {
  using S = nn::SGDSettings;
  // A function-local static is built once, at the first call, and lives until the program ends, so
  // the row pointers find_setting hands out stay valid.
  static const std::vector<Setting<S>> table = {
      float_row<S, &S::lr>("lr"), float_row<S, &S::momentum>("momentum"),
      float_row<S, &S::weight_decay>("weight_decay")};
  return table;
}

template <>
const std::vector<Setting<nn::AdamWSettings>>& settings_table() {
  using S = nn::AdamWSettings;
  // No row has an applies test, so all five keys show in every AdamW group, and all of them can be
  // written later.
  static const std::vector<Setting<S>> table = {
      float_row<S, &S::lr>("lr"), float_row<S, &S::beta1>("beta1"), float_row<S, &S::beta2>("beta2"),
      float_row<S, &S::eps>("eps"), float_row<S, &S::weight_decay>("weight_decay")};
  return table;
}

template <>
const std::vector<Setting<nn::MuonSettings>>& settings_table() {
  using S = nn::MuonSettings;
  // A group with use_muon true shows lr, momentum, nesterov, ns_steps, n_heads, weight_decay and
  // use_muon; one with it false shows lr, weight_decay, use_muon, beta1, beta2 and eps. use_muon
  // itself has no applies test, so a caller can always read which rule a group follows.
  static const std::vector<Setting<S>> table = {
      float_row<S, &S::lr>("lr"),
      float_row<S, &S::momentum>("momentum", muon_rule),
      {"nesterov", [](const S& s) -> py::object { return py::bool_(s.nesterov); },
       [](S& s, const char* k, py::handle v) { s.nesterov = bool_setting(S::optimizer, k, v); }, muon_rule},
      {"ns_steps", [](const S& s) -> py::object { return py::int_(s.ns_steps); },
       [](S& s, const char* k, py::handle v) {
         // The bounds 1 to 2147483647 are checked before the cast, so narrowing to 32 bits cannot
         // change the value.
         s.ns_steps = static_cast<std::int32_t>(
             int_setting(S::optimizer, k, v, 1, std::numeric_limits<std::int32_t>::max()));
       },
       muon_rule},
      // The shapes were checked against the heads at construction.
      {"n_heads", [](const S& s) -> py::object { return py::int_(s.n_heads); }, nullptr, muon_rule},
      float_row<S, &S::weight_decay>("weight_decay"),
      {"use_muon", [](const S& s) -> py::object { return py::bool_(s.use_muon); }, nullptr, nullptr},
      float_row<S, &S::beta1>("beta1", adamw_rule),
      float_row<S, &S::beta2>("beta2", adamw_rule),
      float_row<S, &S::eps>("eps", adamw_rule)};
  return table;
}

// Settings fixed at construction are set once, from the constructor's dict: n_heads and use_muon.
void set_at_construction(nn::MuonSettings& s, const std::string& key, py::handle value) {
  // A key added to the Muon table with a null set needs a branch here as well; without one its
  // value in a constructor dict would be dropped silently. The lower bound of 1 makes the
  // conversion to unsigned lossless.
  if (key == "n_heads")
    s.n_heads = static_cast<std::uint64_t>(
        int_setting(s.optimizer, "n_heads", value, 1, std::numeric_limits<long long>::max()));
  else if (key == "use_muon")
    s.use_muon = bool_setting(s.optimizer, "use_muon", value);
}
// The fallback for settings types whose rows all have a setter. Overload resolution prefers the
// plain function above for MuonSettings, so this template serves SGD and AdamW, where groups_from
// must compile the call but never reaches it.
template <class Settings>
void set_at_construction(Settings&, const std::string&, py::handle) {}

// A linear scan over at most a dozen rows. Null means the key is not a setting of this optimizer
// at all; "params" also gives null, so callers handle that key themselves.
template <class Settings>
const Setting<Settings>* find_setting(const std::string& key) {
  for (const Setting<Settings>& row : settings_table<Settings>())
    if (key == row.key) return &row;
  return nullptr;
}

// The groups of a constructor call: each dict's "params" and settings over the keyword defaults.
template <class Settings>
std::vector<nn::ParamGroup<Settings>> groups_from(const std::vector<py::dict>& dicts, const Settings& defaults) {
  // Error texts count groups from 0, matching the index into the list the caller passed and into
  // param_groups.
  const std::string who = Settings::optimizer;
  std::vector<nn::ParamGroup<Settings>> groups;
  for (std::size_t i = 0; i < dicts.size(); ++i) {
    const std::string where = who + ": parameter group " + std::to_string(i);
    // Each group starts as a full copy of the defaults, and its dict then overwrites single
    // fields. With a default lr of 0.1, the dicts {"params": a} and {"params": b, "lr": 0.01} give
    // rates 0.1 and 0.01.
    nn::ParamGroup<Settings> group{{}, defaults};
    // Checked before the loop, which only sees the keys that are present and so could not notice a
    // missing one.
    if (!dicts[i].contains("params")) throw py::value_error(where + " has no 'params'");
    for (const auto& [k, value] : dicts[i]) {
      if (!py::isinstance<py::str>(k)) throw py::type_error(where + " has a key that is not a str");
      const std::string key = k.template cast<std::string>();
      if (key == "params") {
        // The cast fails when the value is not a sequence or an element is not a Variable.
        // pybind11's cast_error would reach Python as a RuntimeError without naming the group, so
        // it is turned into a TypeError here.
        try {
          group.params = require_vars(value.template cast<std::vector<VarPtr>>());
        } catch (const py::cast_error&) {
          throw py::type_error(where + ": 'params' must be a list of Variables");
        }
        continue;
      }
      // applies is not consulted here: use_muon may come later in the dict than the keys that
      // depend on it, so the outcome does not hinge on key order. A key of the other rule is
      // stored but stays hidden from the view.
      const Setting<Settings>* row = find_setting<Settings>(key);
      if (row == nullptr) throw py::value_error(where + " has an unknown setting '" + key + "'");
      // A null setter marks a key that is fixed after construction. This is construction, so it
      // goes to set_at_construction instead of being refused as write_group does.
      if (row->set != nullptr)
        row->set(group.settings, row->key, value);
      else
        set_at_construction(group.settings, key, value);
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// ---- The live view of one group: param_groups[i]["lr"] = x sets that group's lr.

struct GroupView {
  // Owning the Python object keeps the optimizer alive for as long as a view exists, even if the
  // caller drops every other reference to it. The view holds no pointer into groups, only an index
  // that is looked up again on each access.
  py::object optimizer;
  std::size_t index;
  // The optimizer's type is erased into these two pointers, which lets one Python class,
  // ParamGroup, serve all three optimizers. param_groups fills them with the instantiations that
  // match the object, so the casts inside them succeed.
  py::dict (*read)(py::handle optimizer, std::size_t index);
  void (*write)(py::handle optimizer, std::size_t index, const std::string& key, py::handle value);
};

// Builds a new dict on each call from the current settings. Changing that dict does not change the
// group; writes go through write_group.
template <class Optimizer>
py::dict read_group(py::handle handle, std::size_t index) {
  const Optimizer& opt = handle.cast<const Optimizer&>();
  const auto& group = opt.groups.at(index);
  py::dict out;
  // The optimizer keeps all parameters in one flat list and a group is the half-open range [begin,
  // end) of it. A group with begin 2 and end 5 yields the parameters at 2, 3 and 4; equal bounds
  // yield an empty list.
  out["params"] = py::cast(std::vector<VarPtr>(opt.params.begin() + static_cast<std::ptrdiff_t>(group.begin),
                                               opt.params.begin() + static_cast<std::ptrdiff_t>(group.end)));
  for (const auto& row : settings_table<std::decay_t<decltype(group.settings)>>())
    if (row.applies == nullptr || row.applies(group.settings)) out[row.key] = row.get(group.settings);
  return out;
}

// Changes one setting of one group, or raises and leaves the group as it was.
template <class Optimizer>
void write_group(py::handle handle, std::size_t index, const std::string& key, py::handle value) {
  Optimizer& opt = handle.cast<Optimizer&>();
  auto& group = opt.groups.at(index);
  using Settings = std::decay_t<decltype(group.settings)>;
  const std::string who = Settings::optimizer;
  const Setting<Settings>* row = find_setting<Settings>(key);
  // Fixed keys are tested before applicability, so n_heads reports "fixed at construction" even on
  // a group with use_muon false, where reading it finds no such key. "params" has no row and is
  // named explicitly, or it would be reported as an unknown setting.
  if (key == "params" || (row != nullptr && row->set == nullptr))
    throw py::value_error(who + ": parameter group setting '" + key + "' is fixed at construction");
  // An unknown key and a key of the other rule give the same error: writing beta1 to a group with
  // use_muon true fails just like a misspelt name.
  if (row == nullptr || (row->applies != nullptr && !row->applies(group.settings)))
    throw py::value_error(who + ": parameter group " + std::to_string(index) + " has no setting '" + key + "'");
  // The new value goes into a copy, and the copy is checked as a whole before it replaces the
  // settings. If the setter or check_settings throws, the assignment below is not reached and the
  // group keeps its old values.
  Settings changed = group.settings;
  row->set(changed, row->key, value);
  nn::check_settings(changed);
  group.settings = changed;
}

// Returns a fresh list of views on each access, so appending to or removing from that list does
// not alter the optimizer's groups. The views themselves do write through.
template <class Optimizer>
py::list param_groups(py::object self) {
  py::list out;
  for (std::size_t i = 0; i < self.cast<const Optimizer&>().groups.size(); ++i)
    out.append(GroupView{self, i, &read_group<Optimizer>, &write_group<Optimizer>});
  return out;
}

// Every reading method goes through read and therefore works on a snapshot: an iterator or items()
// taken earlier does not show a later write, while the next lookup does. Only __setitem__ calls
// write. There is no __delitem__, so keys cannot be removed.
void bind_group_view(py::module_& nn) {
  py::class_<GroupView>(nn, "ParamGroup",
                        "One parameter group of an optimizer, read and written like a dict: \"params\" and the "
                        "group's settings. Writing a setting takes effect at the next step.")
      .def("__getitem__",
           [](const GroupView& self, const std::string& key) -> py::object {
             // Going through the full dict applies the same visibility rule as iteration, so a key
             // that does not apply to this group raises KeyError instead of returning an unused
             // value.
             py::dict d = self.read(self.optimizer, self.index);
             if (!d.contains(key)) throw py::key_error(key);
             return d[py::str(key)];
           })
      .def("__setitem__", [](const GroupView& self, const std::string& key,
                             py::handle value) { self.write(self.optimizer, self.index, key, value); })
      .def("__contains__",
           [](const GroupView& self, py::handle key) { return self.read(self.optimizer, self.index).contains(key); })
      .def("__iter__", [](const GroupView& self) { return py::iter(self.read(self.optimizer, self.index)); })
      .def("__len__", [](const GroupView& self) { return self.read(self.optimizer, self.index).size(); })
      .def("keys", [](const GroupView& self) { return py::list(self.read(self.optimizer, self.index).attr("keys")()); })
      .def("values",
           [](const GroupView& self) { return py::list(self.read(self.optimizer, self.index).attr("values")()); })
      .def("items",
           [](const GroupView& self) { return py::list(self.read(self.optimizer, self.index).attr("items")()); })
      .def(
          "get",
          [](const GroupView& self, const std::string& key, py::object fallback) -> py::object {
            // One snapshot serves both the test and the lookup. A hidden key gives the fallback,
            // None by default, where indexing would raise.
            py::dict d = self.read(self.optimizer, self.index);
            return d.contains(key) ? py::object(d[py::str(key)]) : fallback;
          },
          py::arg("key"), py::arg("default") = py::none())
      .def("__repr__", [](const GroupView& self) { return py::repr(self.read(self.optimizer, self.index)); });
}

// ---- What every optimizer offers.

template <class Optimizer>
void bind_update(py::class_<Optimizer>& cls) {
  // lr is exposed as a property with a cast to float, so Python gets a plain number and an
  // assignment goes through the optimizer's own lr member. Rates that differ between groups have
  // to be read through param_groups.
  cls.def("step", &Optimizer::step)
      .def("zero_grad", &Optimizer::zero_grad)
      // The first group's; assigning sets every group's, refusing a negative or non-finite rate.
      .def_property(
          "lr", [](const Optimizer& self) { return static_cast<float>(self.lr); },
          [](Optimizer& self, float lr) { self.lr = lr; })
      .def_property_readonly("param_groups", &param_groups<Optimizer>);
}

// The optimizer's persistent state under a prefix, for resuming a run.
template <class Optimizer>
void bind_state(py::class_<Optimizer>& cls) {
  // The same prefix must be given when saving and when loading. It has no default in either call,
  // so the caller always chooses it.
  cls.def(
         "state_dict",
         [](const Optimizer& self, const std::string& prefix) { return state_to_dict(self.state_dict(prefix)); },
         py::arg("prefix"))
      .def(
          "load_state_dict",
          [](Optimizer& self, const py::dict& state_dict, const std::string& prefix) {
            self.load_state_dict(dict_to_state(state_dict), prefix);
          },
          py::arg("state_dict"), py::arg("prefix"));
  // t feeds the bias corrections 1 - beta^t; a negative count would divide by zero or flip their sign.
  cls.def_property(
      "t", [](const Optimizer& self) { return self.t; },
      [](Optimizer& self, std::int64_t t) {
        // For beta 0.9 and t = -1 the correction would be 1 - 0.9^-1, about -0.11, which has the
        // wrong sign. Zero is accepted.
        if (t < 0) throw py::value_error(std::string(std::decay_t<decltype(self.groups[0].settings)>::optimizer) +
                                         ".t must be non-negative");
        self.t = t;
      });
}

// ---- Schedules over whichever optimizer they are given.

template <template <class> class Schedule>
using AnySchedule = std::variant<std::unique_ptr<Schedule<nn::SGD>>, std::unique_ptr<Schedule<nn::AdamW>>,
                                 std::unique_ptr<Schedule<nn::Muon>>>;

// Turns a Python optimizer of unknown type into a schedule of the matching C++ type. make is a
// generic callable compiled for all three optimizers, so it must return the variant and not the
// concrete schedule pointer. A new optimizer needs an alternative in AnySchedule and a branch
// here.
template <template <class> class Schedule, class Make>
AnySchedule<Schedule> schedule_for(py::handle optimizer, Make make) {
  if (optimizer.is_none()) throw std::runtime_error("");
  // The casts yield references, so make works on the very object Python holds and not on a copy of
  // it.
  if (py::isinstance<nn::AdamW>(optimizer)) return make(optimizer.cast<nn::AdamW&>());
  if (py::isinstance<nn::SGD>(optimizer)) return make(optimizer.cast<nn::SGD&>());
  if (py::isinstance<nn::Muon>(optimizer)) return make(optimizer.cast<nn::Muon&>());
  throw py::type_error("schedule: optimizer must be an SGD, AdamW or Muon");
}

// Lets Python see one class per schedule whatever the optimizer. The variant holds unique_ptrs, so
// the wrapper can be moved but not copied.
template <template <class> class Schedule>
struct Scheduled {
  AnySchedule<Schedule> schedule;
  template <class F>
  auto visit(F&& f) {
    // f receives the schedule itself, not its pointer. std::visit requires the same return type
    // for all three alternatives, so a callback must not return something that varies with the
    // optimizer type.
    return std::visit([&](auto& s) { return f(*s); }, schedule);
  }
};

// The min_lr argument: one number, scaled per group from the first group's base lr, or one per group.
template <class Optimizer>
std::vector<float> floors_for(const Optimizer& opt, py::handle min_lr) {
  // A list is taken as given, one floor per entry in group order; its length is not compared with
  // the number of groups at this point.
  if (py::isinstance<py::list>(min_lr) || py::isinstance<py::tuple>(min_lr)) {
    std::vector<float> floors;
    for (py::handle f : min_lr) floors.push_back(float_setting("CosineWarmupLR", "min_lr", f));
    return floors;
  }
  // Repeats the test of float_setting because the message here also has to mention the list form,
  // and because the value stays a double for the scaling.
  if (PyBool_Check(min_lr.ptr()) || !py::hasattr(min_lr, "__float__"))
    throw py::type_error("CosineWarmupLR: min_lr must be a number or a list of numbers");
  return nn::scaled_floors(min_lr.cast<double>(), nn::group_lrs(opt));
}

// A schedule's saved state: `required` keys must be present, the others replace what the schedule has.
void require_keys(const char* who, const py::dict& state, std::initializer_list<const char*> required) {
  // Stops at the first absent key. Keys that are present but unknown to the schedule are ignored.
  for (const char* key : required)
    if (!state.contains(key))
      throw py::value_error(std::string(who) + ".load_state_dict: missing '" + key + "'");
}

// Counts are saved as unsigned but read back through a signed long long, so the accepted range is
// 0 to 2^63 - 1. A negative count raises a ValueError instead of wrapping to a huge one. The key
// must be present, which callers make sure of first.
std::uint64_t count_from(const char* who, const py::dict& state, const char* key) {
  return static_cast<std::uint64_t>(
      int_setting(who, key, state[py::str(key)], 0, std::numeric_limits<long long>::max()));
}

// Reads one rate per parameter group and returns nothing until all of them have passed, so the
// caller can fail before it changes the schedule.
std::vector<float> rates_from(const char* who, const py::dict& state, const char* key, std::size_t groups) {
  py::object value = state[py::str(key)];
  if (!(py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)))
    throw py::type_error(std::string(who) + ".load_state_dict: '" + key + "' must be a list");
  std::vector<float> rates;
  for (py::handle r : value) {
    // Type first, then value: float_setting refuses non-numbers and require_rate examines the
    // converted float, the number that will actually be stored.
    rates.push_back(float_setting(who, key, r));
    nn::require_rate(who, key, rates.back());
  }
  // Rates are matched to groups by position, so state saved with one group cannot be loaded over
  // two: the error would read "has 1 values for 2 parameter groups".
  if (rates.size() != groups)
    throw py::value_error(std::string(who) + ".load_state_dict: '" + key + "' has " + std::to_string(rates.size()) +
                          " values for " + std::to_string(groups) + " parameter groups");
  return rates;
}

void bind_schedules(py::module_& nn) {
  using Cosine = Scheduled<nn::CosineWarmupLR>;
  // keep_alive<1, 2> ties the optimizer's lifetime to the schedule's. Argument 1 is the new
  // schedule and 2 the optimizer; the C++ schedule is built on a bare reference, which would
  // dangle if Python freed the optimizer first.
  py::class_<Cosine>(nn, "CosineWarmupLR")
      .def(py::init([](py::object optimizer, std::uint64_t warmup, std::uint64_t total, py::object min_lr) {
             return Cosine{schedule_for<nn::CosineWarmupLR>(optimizer, [&](auto& opt) {
               using Opt = std::decay_t<decltype(opt)>;
               return AnySchedule<nn::CosineWarmupLR>(
                   std::make_unique<nn::CosineWarmupLR<Opt>>(opt, warmup, total, floors_for(opt, min_lr)));
             })};
           }),
           py::arg("optimizer"), py::arg("warmup"), py::arg("total"), py::arg("min_lr") = 0.0, py::keep_alive<1, 2>())
      .def("step", [](Cosine& self) { self.visit([](auto& s) { s.step(); }); })
      .def("state_dict",
           [](Cosine& self) {
             // base_lrs and min_lrs become Python lists with one entry per group, the form
             // rates_from accepts, so the result can be passed straight back to load_state_dict.
             return self.visit([](auto& s) {
               py::dict d;
               d["step_count"] = s.step_count;
               d["warmup"] = s.warmup;
               d["total"] = s.total;
               d["base_lrs"] = py::cast(s.base_lrs);
               d["min_lrs"] = py::cast(s.min_lrs);
               return d;
             });
           })
      .def(
          "load_state_dict",
          [](Cosine& self, const py::dict& state) {
            self.visit([&](auto& s) {
              const char* who = "CosineWarmupLR";
              // Only step_count is required. Each other key falls back to the value this schedule
              // was constructed with, so a state holding just {"step_count": 100} moves the
              // position and keeps the shape of the curve.
              require_keys(who, state, {"step_count"});
              const std::uint64_t step_count = count_from(who, state, "step_count");
              const std::uint64_t warmup = state.contains("warmup") ? count_from(who, state, "warmup") : s.warmup;
              const std::uint64_t total = state.contains("total") ? count_from(who, state, "total") : s.total;
              const auto base = state.contains("base_lrs") ? rates_from(who, state, "base_lrs", s.base_lrs.size())
                                                           : s.base_lrs;
              const auto floors =
                  state.contains("min_lrs") ? rates_from(who, state, "min_lrs", s.min_lrs.size()) : s.min_lrs;
              // Every value has been parsed into a local by now, so bad input has already thrown
              // and a failed load leaves the fields untouched. Keep new parsing above this point.
              s.step_count = step_count;
              s.warmup = warmup;
              s.total = total;
              s.base_lrs = base;
              s.min_lrs = floors;
              // Comes last so that it works from the restored fields and not from a mix of old and
              // new ones.
              s.write_lrs();
            });
          },
          py::arg("state_dict"));

  using Step = Scheduled<nn::StepLR>;
  // Follows the same pattern as CosineWarmupLR, including the keep_alive on the optimizer, but has
  // no floors, so its state carries base_lrs alone.
  py::class_<Step>(nn, "StepLR")
      .def(py::init([](py::object optimizer, std::uint64_t step_size, float gamma) {
             return Step{schedule_for<nn::StepLR>(optimizer, [&](auto& opt) {
               using Opt = std::decay_t<decltype(opt)>;
               return AnySchedule<nn::StepLR>(std::make_unique<nn::StepLR<Opt>>(opt, step_size, gamma));
             })};
           }),
           py::arg("optimizer"), py::arg("step_size"), py::arg("gamma") = 0.1f, py::keep_alive<1, 2>())
      .def("step", [](Step& self) { self.visit([](auto& s) { s.step(); }); })
      .def("state_dict",
           [](Step& self) {
             return self.visit([](auto& s) {
               py::dict d;
               d["step_count"] = s.step_count;
               d["step_size"] = s.step_size;
               d["gamma"] = s.gamma;
               d["base_lrs"] = py::cast(s.base_lrs);
               return d;
             });
           })
      .def(
          "load_state_dict",
          [](Step& self, const py::dict& state) {
            self.visit([&](auto& s) {
              const char* who = "StepLR";
              require_keys(who, state, {"step_count"});
              const std::uint64_t step_count = count_from(who, state, "step_count");
              const std::uint64_t step_size =
                  state.contains("step_size") ? count_from(who, state, "step_size") : s.step_size;
              // count_from admits 0, which is valid for step_count but not for a step length, so
              // zero is refused separately. The test also covers the value kept from the schedule
              // when the key is absent.
              if (step_size == 0) throw py::value_error("StepLR: step_size must be positive");
              float gamma = s.gamma;
              if (state.contains("gamma")) {
                gamma = float_setting(who, "gamma", state["gamma"]);
                // gamma goes through the same check as the learning rates, on the converted float,
                // before any field is assigned.
                nn::require_rate(who, "gamma", gamma);
              }
              const auto base = state.contains("base_lrs") ? rates_from(who, state, "base_lrs", s.base_lrs.size())
                                                           : s.base_lrs;
              // As in the cosine schedule, the assignments start only after all parsing has
              // succeeded, and write_lrs follows once they are complete.
              s.step_count = step_count;
              s.step_size = step_size;
              s.gamma = gamma;
              s.base_lrs = base;
              s.write_lrs();
            });
          },
          py::arg("state_dict"));
}

}  // namespace

// pybind11 tries overloads in the order they are defined, so the list-of-Variables constructors
// come first and a list of dicts falls through to the next one, its elements not being Variables.
void bind_optimizers(py::module_& nn) {
  using nn::AdamWSettings;
  using nn::SGDSettings;

  py::class_<nn::SGD> sgd(nn, "SGD");
  // Takes the call when lr is given and weight_decay is not. Its lr has no default, so SGD(params)
  // without a rate falls through to the general form, which raises the clearer error.
  sgd.def(py::init([](const std::vector<VarPtr>& params, float lr, float momentum) {
            return std::make_unique<nn::SGD>(require_vars(params), lr, momentum);
          }),
          py::arg("params"), py::arg("lr"), py::arg("momentum") = 0.0f);
  // The general form: parameter groups, or one list with a weight decay.
  sgd.def(py::init([](const std::variant<std::vector<VarPtr>, std::vector<py::dict>>& params, std::optional<float> lr,
                      float momentum, float weight_decay) {
            // The variant tries its alternatives in order and an empty list fits both, so it
            // counts as a list of Variables and becomes a single group without parameters.
            if (const auto* list = std::get_if<std::vector<VarPtr>>(&params)) {
              if (!lr) throw py::type_error("SGD: lr is required");
              return std::make_unique<nn::SGD>(std::vector<nn::ParamGroup<SGDSettings>>{
                  {require_vars(*list), SGDSettings{*lr, momentum, weight_decay}}});
            }
            const auto& groups = std::get<std::vector<py::dict>>(params);
            // Must run before groups_from, which cannot tell a missing rate from a default of 0.
            // With no lr argument and groups {"params": a, "lr": 0.1} and {"params": b}, this
            // raises for group 1.
            for (std::size_t i = 0; i < groups.size(); ++i)
              if (!lr && !groups[i].contains("lr"))
                throw py::value_error("SGD: parameter group " + std::to_string(i) +
                                      " has no 'lr' and the constructor gives no default");
            // The 0.0 stands in only when lr was omitted, and the loop above has then proved that
            // every group's own lr replaces it.
            return std::make_unique<nn::SGD>(
                groups_from(groups, SGDSettings{lr.value_or(0.0f), momentum, weight_decay}));
          }),
          py::arg("params"), py::arg("lr") = py::none(), py::arg("momentum") = 0.0f, py::arg("weight_decay") = 0.0f);
  bind_update(sgd);

  py::class_<nn::AdamW> adamw(nn, "AdamW");
  // The two AdamW constructors differ only in the element type of params. Their defaults are
  // written out twice and must be kept equal, or passing groups would change the settings
  // silently.
  adamw.def(py::init([](const std::vector<VarPtr>& params, float lr, float beta1, float beta2, float eps,
                        float weight_decay) {
              return std::make_unique<nn::AdamW>(require_vars(params), lr, beta1, beta2, eps, weight_decay);
            }),
            py::arg("params"), py::arg("lr") = 1e-3f, py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f,
            py::arg("eps") = 1e-8f, py::arg("weight_decay") = 0.01f);
  adamw.def(py::init([](const std::vector<py::dict>& groups, float lr, float beta1, float beta2, float eps,
                        float weight_decay) {
              return std::make_unique<nn::AdamW>(
                  groups_from(groups, AdamWSettings{lr, beta1, beta2, eps, weight_decay}));
            }),
            py::arg("params"), py::arg("lr") = 1e-3f, py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f,
            py::arg("eps") = 1e-8f, py::arg("weight_decay") = 0.01f);
  bind_update(adamw);
  bind_state(adamw);

  // Schedules are registered before Muon is. That works because schedule_for looks up the
  // optimizer's type when a schedule is constructed, not when the class is bound.
  bind_schedules(nn);
}

void bind_muon(py::module_& nn) {
  using nn::MuonSettings;
  py::class_<nn::Muon> muon(nn, "Muon");
  // The plain form makes one group and offers no beta1, beta2, eps or use_muon, which keep the
  // values MuonSettings starts with. A caller who needs to choose them passes dicts.
  muon.def(py::init([](const std::vector<VarPtr>& params, float lr, float momentum, bool nesterov,
                       std::int32_t ns_steps, std::uint64_t n_heads, float weight_decay) {
             MuonSettings s;
             s.lr = lr, s.momentum = momentum, s.nesterov = nesterov, s.ns_steps = ns_steps, s.n_heads = n_heads;
             s.weight_decay = weight_decay;
             return std::make_unique<nn::Muon>(
                 std::vector<nn::ParamGroup<MuonSettings>>{{require_vars(params), s}});
           }),
           py::arg("params"), py::arg("lr") = 0.02f, py::arg("momentum") = 0.95f, py::arg("nesterov") = true,
           py::arg("ns_steps") = std::int32_t{5}, py::arg("n_heads") = std::uint64_t{1},
           py::arg("weight_decay") = 0.0f);
  // beta1, beta2 and eps serve as defaults for groups whose dict sets use_muon to False. use_muon
  // is not a keyword here, so it can be chosen only per group.
  muon.def(py::init([](const std::vector<py::dict>& groups, float lr, float momentum, bool nesterov,
                       std::int32_t ns_steps, std::uint64_t n_heads, float weight_decay, float beta1, float beta2,
                       float eps) {
             MuonSettings s;
             s.lr = lr, s.momentum = momentum, s.nesterov = nesterov, s.ns_steps = ns_steps, s.n_heads = n_heads;
             s.weight_decay = weight_decay, s.beta1 = beta1, s.beta2 = beta2, s.eps = eps;
             return std::make_unique<nn::Muon>(groups_from(groups, s));
           }),
           py::arg("params"), py::arg("lr") = 0.02f, py::arg("momentum") = 0.95f, py::arg("nesterov") = true,
           py::arg("ns_steps") = std::int32_t{5}, py::arg("n_heads") = std::uint64_t{1},
           py::arg("weight_decay") = 0.0f, py::arg("beta1") = 0.9f, py::arg("beta2") = 0.999f,
           py::arg("eps") = 1e-8f);
  bind_update(muon);
  bind_state(muon);
  // ParamGroup is registered once, here, for all optimizers. SGD and AdamW also return GroupView
  // objects from param_groups, and pybind11 cannot convert them until this has run, so module
  // setup needs bind_muon as well as bind_optimizers.
  bind_group_view(nn);
}

}  // namespace corvane::python
