// The localization module: observation value types, the configuration record,
// the Localization service with its recording switch, and the environment-driven
// recording helper. Behaviour lives in the native classes; this file converts
// arguments, fixes ownership and says where the interpreter lock is released.

#include <libtvo/foundation/NoDestructor.h>
#include <libtvo/localization/Localization.h>
#include <libtvo/localization/RecordingEnvironment.h>

#include <tarvio/bindings/class.h>
#include <tarvio/bindings/module.h>
#include <tarvio/bindings/required.h>
#include <tarvio/bindings/text.h>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;
using tarvio::bindings::class_;

namespace {

using libtvo::foundation::Pose;
using libtvo::localization::Localization;
using libtvo::localization::LocalizationConfig;
using libtvo::localization::Observation;
using libtvo::localization::RecorderConfig;
using libtvo::localization::RecordingDescription;
using libtvo::map::SensorOffset;
using libtvo::map::WorldMap;
using tarvio::bindings::required;
using tarvio::bindings::Text;
using SurfaceKind = Observation::SurfaceKind;
using SurfaceMeasurement = Observation::SurfaceMeasurement;

constexpr const char* kModuleDoc =
    "Python bindings for libtvo-localization (Phase-2 pass-through upgraded with a Phase-6 particle-filter core).";
constexpr const char* kSurfaceMeasurementDoc =
    "Map-projected boolean sensor observation used as a soft particle likelihood.";
constexpr const char* kObservationDoc =
    "Soft-snap observation pushed by Resync-Steps.\n\nsigma is the per-axis (x, y, theta) measurement standard "
    "deviation. An axis with infinite sigma is left untouched.";
constexpr const char* kObservationInitDoc =
    "Construct an Observation. ``sigma`` accepts any 3-element sequence (list, tuple, numpy array). Use "
    "``math.inf`` on an axis to leave it untouched.";
constexpr const char* kConfigDoc = "Configuration for the Localization background tick loop and particle filter.";
// The init default for tick_period_ms below is also 10, matching this text.
constexpr const char* kTickPeriodDoc = "Background tick period in milliseconds (default 10 = 100 Hz).";
constexpr const char* kLocalizationDoc =
    "Thread-safe particle-filter localization service.\n\nOwns a background thread that polls the supplied "
    "IOdometry at a fixed rate and propagates a particle cloud from the per-tick odometry delta. ``observe()`` "
    "injects sigma-weighted absolute pose observations for resync sites. The constructor calls ``start()``; the "
    "destructor calls ``stop()`` and joins the worker thread.";
constexpr const char* kGetPoseDoc = "Snapshot of the current world pose. Thread-safe.";
constexpr const char* kObserveDoc =
    "Apply a sigma-weighted pose observation. Infinite-sigma axes are left untouched.";
constexpr const char* kStartDoc = "Idempotent. The constructor already calls this; tests may re-call.";
constexpr const char* kStopDoc = "Idempotent. Joins the worker thread. The destructor also calls this.";
constexpr const char* kEnableRecordingDoc =
    "Enable post-run JSONL recording of localization state. Returns True if the file was opened successfully. On "
    "failure (e.g. unwritable path) returns False and localization continues without recording — never raises.";
constexpr const char* kAutoEnableRecordingDoc =
    "Internal: enable LocalizationRecorder iff LIBTVO_RECORD_LOCALIZATION is truthy. Returns True if recording "
    "started.";
// resolveSigma raises the length message as ValueError and the type message as TypeError.
constexpr const char* kSigmaLengthError = "sigma must have exactly 3 elements (x, y, theta)";
constexpr const char* kSigmaTypeError = "sigma must be a sequence of 3 numbers (x, y, theta)";
// The recording queue bound and flush interval are fixed by enable_recording; Python arguments
// cannot change them.
constexpr std::size_t kBindingQueueBound = 1024;
constexpr std::size_t kBindingFlushInterval = 32;

// Any object with forward_cm and strafe_cm (a map SensorOffset included), else a
// SensorOffset. Anything else, None included, is the binding layer's cast error.
SensorOffset resolveSensor(const py::handle& object) {
  // Duck-typed first: both attributes are read through float casts, so a value that does not
  // convert raises from that cast.
  if (py::hasattr(object, "forward_cm") && py::hasattr(object, "strafe_cm")) {
    // The values are copied into a new SensorOffset, so later changes to the source object do not
    // reach the measurement.
    return SensorOffset{py::cast<float>(object.attr("forward_cm")), py::cast<float>(object.attr("strafe_cm"))};
  }
  return required(py::cast<const SensorOffset*>(object));
}

// A numeric 3-vector first (NumPy arrays and whatever NumPy turns into one),
// else any sequence of three numbers. A sequence of another length is refused
// before NumPy would copy all of it.
Eigen::Vector3d resolveSigma(const py::handle& object) {
  if (!py::isinstance<py::array>(object) && py::isinstance<py::sequence>(object) && py::len(object) != 3) {
    throw py::value_error(kSigmaLengthError);
  }
  py::detail::make_caster<Eigen::Vector3d> vector;
  // With convert set to true, the caster also accepts integer lists and other numeric dtypes by
  // converting them to double.
  if (vector.load(object, true)) {
    return py::detail::cast_op<Eigen::Vector3d>(std::move(vector));
  }
  if (!py::isinstance<py::sequence>(object)) {
    throw py::type_error(kSigmaTypeError);
  }
  const auto sequence = py::reinterpret_borrow<py::sequence>(object);
  // Reached by a sequence the caster refused; an array of the wrong length can land here.
  if (py::len(sequence) != 3) {
    throw py::value_error(kSigmaLengthError);
  }
  // Each element goes through its own double cast, and the first one that does not convert raises.
  return {py::cast<double>(sequence[0]), py::cast<double>(sequence[1]), py::cast<double>(sequence[2])};
}

// The elements read from an observation's surface_measurements refer into its
// list. While such elements live, the observation's list has a storage record;
// when the observation replaces its list, the old one moves into that record
// (a move keeps every element where it is), so the elements never refer into
// freed memory. They then no longer change the observation: their measurement
// has left it. Touched only with the interpreter lock held.
class MeasurementStorage {
 public:
  // owner_ only serves as a registry key; it is compared and never dereferenced.
  explicit MeasurementStorage(const Observation* owner) : owner_(owner) {}
  // Erases the registry entry only if it has expired, so a newer record registered under the same
  // observation address is left in place.
  ~MeasurementStorage();
  MeasurementStorage(const MeasurementStorage&) = delete;
  MeasurementStorage& operator=(const MeasurementStorage&) = delete;

  // Move-assignment keeps the vector's heap buffer, so element addresses stay valid. It runs at
  // most once per record because retireMeasurements erases the record's entry when it retires.
  void retire(std::vector<SurfaceMeasurement>&& measurements) { retired_ = std::move(measurements); }

 private:
  const Observation* owner_;
  std::vector<SurfaceMeasurement> retired_;
};

using StorageRegistry = std::unordered_map<const Observation*, std::weak_ptr<MeasurementStorage>>;

// A function-local static created on first use. It holds weak references, so the registry never
// keeps a record alive by itself.
StorageRegistry& measurementStorages() {
  static libtvo::foundation::NoDestructor<StorageRegistry> registry;
  return *registry;
}

MeasurementStorage::~MeasurementStorage() {
  StorageRegistry& registry = measurementStorages();
  const auto found = registry.find(owner_);
  if (found != registry.end() && found->second.expired()) {
    registry.erase(found);
  }
}

// A Python object that keeps the storage record of the observation's current
// list alive; each element read from the list holds one.
py::capsule measurementStorageOf(const Observation& observation) {
  // operator[] inserts an empty weak_ptr on first use, and lock() turns that into null, so a fresh
  // record is made.
  std::weak_ptr<MeasurementStorage>& entry = measurementStorages()[&observation];
  std::shared_ptr<MeasurementStorage> storage = entry.lock();
  if (!storage) {
    storage = std::make_shared<MeasurementStorage>(&observation);
    entry = storage;
  }
  // The shared_ptr is boxed on the heap so the capsule's void pointer can own it. release() runs
  // only after the capsule exists, so if the capsule constructor throws, the box is still freed.
  auto holder = std::make_unique<std::shared_ptr<MeasurementStorage>>(std::move(storage));
  py::capsule capsule(holder.get(), [](void* held) {
    // The temporary unique_ptr deletes the box at once, dropping one reference to the record.
    std::unique_ptr<std::shared_ptr<MeasurementStorage>>(static_cast<std::shared_ptr<MeasurementStorage>*>(held));
  });
  holder.release();
  return capsule;
}

// Before the observation's list is replaced: elements read from it keep it.
void retireMeasurements(Observation& observation) {
  StorageRegistry& registry = measurementStorages();
  // No entry means no element of the current list is held through a record, so the old list can be
  // freed normally.
  const auto found = registry.find(&observation);
  if (found == registry.end()) {
    return;
  }
  const std::shared_ptr<MeasurementStorage> storage = found->second.lock();
  registry.erase(found);  // the next elements read get a record of their own
  if (storage) {
    // The moved-from vector is overwritten by the setter right after this returns.
    storage->retire(std::move(observation.surface_measurements));
  }
}

// The z component holds theta, so the tuple reads (x, y, theta).
py::tuple sigmaTuple(const Eigen::Vector3d& sigma) {
  return py::make_tuple(sigma.x(), sigma.y(), sigma.z());
}

void registerSurfaceKind(py::module_& m) {
  py::enum_<SurfaceKind>(m, "SurfaceKind").value("LINE", SurfaceKind::LINE).value("WALL", SurfaceKind::WALL);
}

void registerSurfaceMeasurement(py::module_& m) {
  class_<SurfaceMeasurement>(m, "SurfaceMeasurement", kSurfaceMeasurementDoc)
      .def(py::init<>())
      .def(py::init([](SurfaceKind kind, const py::object& sensor, bool detected, double sigmaCm) {
             return SurfaceMeasurement{kind, resolveSensor(sensor), detected, sigmaCm};
           }),
           py::arg("kind"), py::arg("sensor"), py::arg("detected") = true, py::arg("sigma_cm") = 1.0)
      .def_readwrite("kind", &SurfaceMeasurement::kind)
      .def_property(
          "sensor",
          [](const SurfaceMeasurement& self) {
            // The getter returns a plain tuple, which the setter does not accept back because a
            // tuple has neither attribute nor is a SensorOffset.
            return py::make_tuple(static_cast<double>(self.sensor.forward_cm),
                                  static_cast<double>(self.sensor.strafe_cm));
          },
          [](SurfaceMeasurement& self, const py::object& sensor) { self.sensor = resolveSensor(sensor); })
      .def_property_readonly("forward_cm",
                             [](const SurfaceMeasurement& self) { return static_cast<double>(self.sensor.forward_cm); })
      .def_property_readonly("strafe_cm",
                             [](const SurfaceMeasurement& self) { return static_cast<double>(self.sensor.strafe_cm); })
      .def_readwrite("detected", &SurfaceMeasurement::detected)
      .def_readwrite("sigma_cm", &SurfaceMeasurement::sigma_cm);
}

void registerObservation(py::module_& m) {
  class_<Observation>(m, "Observation", kObservationDoc)
      .def(py::init<>())
      .def(py::init([](const Pose& pose, const py::object& sigma) {
             Observation observation;
             observation.pose = pose;
             observation.sigma = resolveSigma(sigma);
             return observation;
           }),
           kObservationInitDoc, py::arg("pose"), py::arg("sigma") = py::make_tuple(0.001, 0.001, 0.001))
      .def_readwrite("pose", &Observation::pose)
      .def_property(
          "sigma", [](const Observation& self) { return sigmaTuple(self.sigma); },
          [](Observation& self, const py::object& sigma) { self.sigma = resolveSigma(sigma); })
      .def_property(
          "surface_measurements",
          [](py::object self) {
            // self is taken as a py::object so each element can be tied to it through
            // reference_internal.
            auto& observation = self.cast<Observation&>();
            py::list measurements;
            // An empty list returns without creating a storage record.
            if (observation.surface_measurements.empty()) {
              return measurements;
            }
            const py::detail::type_info* type = py::detail::get_type_info(typeid(SurfaceMeasurement));
            std::optional<py::capsule> storage;
            for (SurfaceMeasurement& measurement : observation.surface_measurements) {
              // An element that is still alive from an earlier read already
              // holds the record of this list; only a new one is given it.
              auto element =
                  py::reinterpret_steal<py::object>(py::detail::find_registered_python_instance(&measurement, type));
              if (!element) {
                if (!storage) {
                  storage = measurementStorageOf(observation);
                }
                element = py::cast(&measurement, py::return_value_policy::reference_internal, self);
                // reference_internal keeps the observation alive for the element. keep_alive to
                // the capsule also keeps the storage record alive, which lets the list buffer
                // survive a later setter call.
                py::detail::keep_alive_impl(element, *storage);
              }
              measurements.append(std::move(element));
            }
            return measurements;
          },
          [](Observation& self, std::vector<SurfaceMeasurement> measurements) {
            // Example: read the list, keep element e, then assign a new list. The old vector moves
            // into e's record, so e still reads its old values while the observation holds the new
            // ones.
            retireMeasurements(self);
            // The stl caster copies the Python list's measurements into this vector, so the
            // observation never refers to the objects passed in.
            self.surface_measurements = std::move(measurements);
          });
}

void registerConfig(py::module_& m) {
  class_<LocalizationConfig>(m, "LocalizationConfig", kConfigDoc)
      .def(py::init<>())
      .def(py::init([](std::int32_t tickPeriodMs, std::int32_t particleCount, double translationNoise,
                       double translationNoisePerM, double headingNoise, double headingNoisePerRad,
                       double injectionRatio, double resampleRatio, std::uint32_t seed) {
             // Positional brace initialization puts each argument into the member at the same
             // position, so this order must follow LocalizationConfig's declaration.
             return LocalizationConfig{tickPeriodMs,         particleCount, translationNoise,
                                       translationNoisePerM, headingNoise,  headingNoisePerRad,
                                       injectionRatio,       resampleRatio, seed};
           }),
           py::arg("tick_period_ms") = 10, py::arg("particle_count") = 128,
           py::arg("process_translation_noise_m") = 0.002, py::arg("process_translation_noise_per_m") = 0.02,
           py::arg("process_heading_noise_rad") = 0.01, py::arg("process_heading_noise_per_rad") = 0.05,
           py::arg("observation_injection_ratio") = 0.35, py::arg("resample_effective_sample_ratio") = 0.5,
           py::arg("rng_seed") = 1592594996u)
      .def_readwrite("tick_period_ms", &LocalizationConfig::tick_period_ms, kTickPeriodDoc)
      .def_readwrite("particle_count", &LocalizationConfig::particle_count)
      .def_readwrite("process_translation_noise_m", &LocalizationConfig::process_translation_noise_m)
      .def_readwrite("process_translation_noise_per_m", &LocalizationConfig::process_translation_noise_per_m)
      .def_readwrite("process_heading_noise_rad", &LocalizationConfig::process_heading_noise_rad)
      .def_readwrite("process_heading_noise_per_rad", &LocalizationConfig::process_heading_noise_per_rad)
      .def_readwrite("observation_injection_ratio", &LocalizationConfig::observation_injection_ratio)
      .def_readwrite("resample_effective_sample_ratio", &LocalizationConfig::resample_effective_sample_ratio)
      .def_readwrite("rng_seed", &LocalizationConfig::rng_seed);
}

void registerLocalization(py::module_& m) {
  class_<Localization, std::shared_ptr<Localization>>(m, "Localization", kLocalizationDoc)
      .def(py::init([](std::shared_ptr<libtvo::odometry::IOdometry> odometry, const LocalizationConfig& config,
                       const py::object& tableMap) {
             // Everything that touches Python objects happens before the lock is released.
             std::optional<WorldMap> table;
             // None leaves the map empty. Any other object must convert by value to WorldMap, or
             // the cast raises before the native object is built.
             if (!tableMap.is_none()) {
               table = py::cast<WorldMap>(tableMap);
             }
             // Copied while the lock is held because config refers to a Python-owned object.
             LocalizationConfig settings = config;
             // The native constructor runs without the interpreter lock. release's destructor
             // takes the lock back after the return value is built and before pybind11 wraps it.
             py::gil_scoped_release release;
             return std::make_shared<Localization>(std::move(odometry), settings, std::move(table));
           }),
           py::arg("odometry"), py::arg("config") = LocalizationConfig(), py::arg("table_map") = py::none())
      .def("get_pose", &Localization::getPose, kGetPoseDoc)
      .def("observe", &Localization::observe, kObserveDoc, py::arg("observation"))
      .def("start", &Localization::start, kStartDoc, py::call_guard<py::gil_scoped_release>())
      .def("stop", &Localization::stop, kStopDoc, py::call_guard<py::gil_scoped_release>())
      .def(
          "enable_recording",
          [](Localization& self, std::string path, double recordHz, Text robotJson, Text sensorsJson, Text tableMapJson,
             Text notes, std::int32_t particleCountHint, double tickHz) {
            // Every Python-derived string is moved into config before the lock is released, so
            // enableRecording touches no Python object.
            RecorderConfig config;
            config.path = std::move(path);
            config.record_hz = recordHz;
            config.tick_hz = tickHz;
            config.particle_count_hint = particleCountHint;
            config.robot_json = std::move(robotJson.value);
            config.sensors_json = std::move(sensorsJson.value);
            config.table_map_json = std::move(tableMapJson.value);
            config.notes = std::move(notes.value);
            config.max_queued_frames = kBindingQueueBound;
            config.flush_every_frames = kBindingFlushInterval;
            // Only the recorder setup runs without the lock; the bool result is converted after
            // the lock returns.
            py::gil_scoped_release release;
            return self.enableRecording(std::move(config));
          },
          kEnableRecordingDoc, py::arg("path"), py::arg("record_hz") = 20.0, py::arg("robot_json") = "null",
          py::arg("sensors_json") = "[]", py::arg("table_map_json") = "null", py::arg("notes") = "",
          py::arg("particle_count_hint") = 128, py::arg("tick_hz") = 100.0);
}

void registerAutoEnableRecording(py::module_& m) {
  m.def(
      "_auto_enable_recording",
      [](std::shared_ptr<Localization> localization, Text robotJson, Text sensorsJson, Text tableMapJson,
         std::int32_t particleCountHint, double tickHz) {
        // A None argument arrives as an empty shared_ptr and raises RuntimeError with an empty
        // message.
        if (!localization) {
          throw std::runtime_error("");
        }
        // The environment is read while the lock is held: Python threads change
        // it (os.environ) only while holding the lock.
        std::optional<RecorderConfig> config = libtvo::localization::recorderConfigFromEnvironment(
            RecordingDescription{std::move(robotJson.value), std::move(sensorsJson.value),
                                 std::move(tableMapJson.value), particleCountHint, tickHz});
        // An empty optional returns False, and enableRecording is never called.
        if (!config) {
          return false;
        }
        py::gil_scoped_release release;
        // Released only after the environment has been read and the config built, both of which
        // need the lock.
        return localization->enableRecording(std::move(*config));
      },
      kAutoEnableRecordingDoc, py::arg("localization"), py::arg("robot_json") = "null",
      py::arg("sensors_json") = "[]", py::arg("table_map_json") = "null", py::arg("particle_count_hint") = 128,
      py::arg("tick_hz") = 100.0);
}

}  // namespace

// Imports come first so that the foundation, hal and map types used as arguments are registered.
// LocalizationConfig must be registered before Localization because its default config argument is
// converted to Python when that constructor is defined.
TARVIO_MODULE(localization, kModuleDoc, m) {
  py::module_::import("tarvio.foundation");
  py::module_::import("tarvio.hal");
  py::module_::import("tarvio.map");
  registerSurfaceKind(m);
  registerSurfaceMeasurement(m);
  registerObservation(m);
  registerConfig(m);
  registerLocalization(m);
  registerAutoEnableRecording(m);
}
