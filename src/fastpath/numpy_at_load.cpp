#include "fastpath/numpy_at_load.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NO_IMPORT_ARRAY
#define NO_IMPORT_UFUNC
#include <numpy/ndarraytypes.h>
// after ndarraytypes.h, whose types it uses
#include <numpy/arrayscalars.h>
#include <numpy/npy_math.h>
#include <numpy/ufuncobject.h>

#include <complex>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "frame/ops.h"
#include "frame/profiler.h"
#include "kernels/array_arithmetic.h"
#include "kernels/lu_determinant.h"

namespace velmora::fastpath {

namespace {

// The signal handlers run Python code, whose numpy calls clear and raise the
// floating-point flags; the flags of the kernel that paused for them stay.
void check_signals_keeping_fp_flags() {
    kernels::FpFlagsKept kept;
    frame::check_signals();
}

// numpy's own float64 loops for np.power and np.log2: on CPUs with AVX-512
// they are numpy's SIMD code, which differs from the C library in the last
// bit for a few percent of arguments. One process has one numpy, so the
// loops are shared by every module that finds them.
struct Loop {
    PyUFuncGenericFunction function = nullptr;
    void* data = nullptr;
};
Loop power_loop, log2_loop;

double numpy_power(double base, double exponent) {
    char* args[3] = {reinterpret_cast<char*>(&base), reinterpret_cast<char*>(&exponent), nullptr};
    double out;
    args[2] = reinterpret_cast<char*>(&out);
    const npy_intp count = 1, steps[3] = {0, 0, 0};
    power_loop.function(args, &count, steps, power_loop.data);
    return out;
}

double numpy_log2(double x) {
    double out;
    char* args[2] = {reinterpret_cast<char*>(&x), reinterpret_cast<char*>(&out)};
    const npy_intp count = 1, steps[2] = {0, 0};
    log2_loop.function(args, &count, steps, log2_loop.data);
    return out;
}

// The loop of `ufunc` whose inputs and output are all of `type`.
bool find_loop(PyObject* ufunc, int type, Loop& loop) {
    if (loop.function != nullptr) return true;
    if (std::strcmp(Py_TYPE(ufunc)->tp_name, "numpy.ufunc") != 0) return false;
    auto* u = reinterpret_cast<PyUFuncObject*>(ufunc);
    if (u->functions == nullptr || u->types == nullptr) return false;
    for (int t = 0; t < u->ntypes; ++t) {
        const char* types = u->types + static_cast<std::ptrdiff_t>(t) * u->nargs;
        bool all_of_type = true;
        for (int a = 0; a < u->nargs; ++a) all_of_type = all_of_type && types[a] == type;
        if (all_of_type && u->functions[t] != nullptr) {
            loop = {u->functions[t], u->data == nullptr ? nullptr : u->data[t]};
            return true;
        }
    }
    return false;
}

// np.linalg.det's inner loops (the gufunc "(m,m)->()" of numpy.linalg's
// _umath_linalg) for float64 and complex128, called as numpy calls them for
// a stack of column-major matrices. numpy releases the interpreter lock
// around them, and so do these for stacks worth more than a few tens of
// microseconds.
Loop det_real_loop, det_complex_loop;

template <typename T>
bool numpy_det(const Loop& loop, const T* matrices, std::ptrdiff_t count, int order, T* dets) {
    char* args[2] = {reinterpret_cast<char*>(const_cast<T*>(matrices)), reinterpret_cast<char*>(dets)};
    const npy_intp size = sizeof(T);
    const npy_intp dimensions[2] = {count, order};
    const npy_intp steps[4] = {size * order * order, size, size, size * order};
    constexpr double kWorkWithoutRelease = 1 << 16;
    if (static_cast<double>(count) * order * order * order < kWorkWithoutRelease) {
        loop.function(args, dimensions, steps, loop.data);
    } else {
        Py_BEGIN_ALLOW_THREADS
        loop.function(args, dimensions, steps, loop.data);
        Py_END_ALLOW_THREADS
    }
    // The loop's only failure: no memory for its copies.
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

bool numpy_det_real(const double* matrices, std::ptrdiff_t count, int order, double* dets) {
    return numpy_det(det_real_loop, matrices, count, order, dets);
}

bool numpy_det_complex(const std::complex<double>* matrices, std::ptrdiff_t count, int order,
                       std::complex<double>* dets) {
    return numpy_det(det_complex_loop, matrices, count, order, dets);
}

// VELMORA_LAPACK_ROUNDING=unknown, read when a module loads, has the probes
// match no rounding, as on a LAPACK the LU does not reproduce, so that the
// route every such machine takes can be tested and measured anywhere.
bool rounding_switched_off() {
    const char* setting = std::getenv("VELMORA_LAPACK_ROUNDING");
    return setting != nullptr && std::strcmp(setting, "unknown") == 0;
}

PyObject* lookup(PyObject* dict, PyObject* name) { return PyDict_GetItemWithError(dict, name); }

// Whether `object`, bound to `name` in the namespace `dict` of numpy's
// module `owner` ("numpy", "numpy.linalg"), is numpy's own: for a submodule,
// the module numpy registered under that name; for anything else, an object
// that another of numpy's modules (the one defining it, or one importing it
// from there) binds to the same name. numpy's namespace itself is only where
// they were gathered, and what was patched into it before a velmora module
// loaded is in none of the others.
bool numpy_own(PyObject* dict, const std::string& owner, PyObject* name, PyObject* object) {
    PyObject* modules = PyImport_GetModuleDict();
    if (PyModule_Check(object)) {
        const std::string expected = owner + "." + PyUnicode_AsUTF8(name);
        PyObject* module_name = PyModule_GetNameObject(object);
        if (module_name == nullptr) return false;
        const bool named = PyUnicode_CompareWithASCIIString(module_name, expected.c_str()) == 0;
        Py_DECREF(module_name);
        return named && PyDict_GetItemString(modules, expected.c_str()) == object;
    }
    Py_ssize_t position = 0;
    PyObject *key, *module;
    while (PyDict_Next(modules, &position, &key, &module)) {
        if (!PyUnicode_Check(key) || !PyModule_Check(module)) continue;
        const char* module_name = PyUnicode_AsUTF8(key);
        if (module_name == nullptr) return false;
        if (std::strncmp(module_name, "numpy.", 6) != 0) continue;
        PyObject* namespace_dict = PyModule_GetDict(module);
        if (namespace_dict == dict) continue;
        if (PyDict_GetItemWithError(namespace_dict, name) == object) return true;
        if (PyErr_Occurred()) return false;
    }
    return false;
}

// The value a probe yields, as a C++ number.
std::complex<double> complex_of(PyObject* value) {
    Py_complex c = PyComplex_AsCComplex(value);
    return {c.real, c.imag};
}

}  // namespace

bool NumpyAtLoad::refuse(std::string reason) {
    off_reason_ = std::move(reason);
    return false;
}

bool NumpyAtLoad::take(const frame::Global& np, Arithmetic arithmetic) {
    py::object numpy = py::reinterpret_steal<py::object>(PyImport_ImportModule("numpy"));
    if (!numpy) return refuse("numpy cannot be imported");
    PyObject* bound = np.peek();
    if (bound != numpy.ptr()) return refuse(std::string(np.text()) + " is not the numpy module");
    np_ = bound;
    for (const frame::GlobalAttribute* declared : np.attributes()) {
        const std::string& dotted = declared->path();
        const std::string shown = std::string(np.text()) + "." + dotted;
        PyObject* dict = PyModule_GetDict(bound);
        std::string owner = "numpy", path = dotted;
        std::size_t dot;
        while ((dot = path.find('.')) != std::string::npos) {
            PyObject* sub = lookup(dict, py::str(path.substr(0, dot)).ptr());
            if (sub == nullptr || !PyModule_Check(sub)) return refuse(shown + " is not numpy's own");
            dict = PyModule_GetDict(sub);
            owner += "." + path.substr(0, dot);
            path = path.substr(dot + 1);
        }
        PyObject* name = PyUnicode_InternFromString(path.c_str());  // kept: the guard uses it
        if (name == nullptr) return refuse("out of memory");
        PyObject* object = lookup(dict, name);
        if (object == nullptr || !numpy_own(dict, owner, name, object))
            return refuse(shown + " is not numpy's own");
        attributes_.push_back({dict, name, object});
        bool known = false;
        for (const Namespace& ns : namespaces_) known = known || ns.dict == dict;
        if (!known) namespaces_.push_back({dict});
    }
    // The objects below are numpy's own and are never rebound by anyone the
    // guard checks for, so they are taken once.
    py::object module = numpy;
    const auto keep = [&](const char* name) { return py::object(module.attr(name)).release().ptr(); };
    const auto keep_type = [&](const char* name) {
        PyObject* type = keep(name);
        return PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type) : nullptr;
    };
    types_.ndarray = keep_type("ndarray");
    types_.matrix = keep_type("matrix");
    types_.float64 = keep_type("float64");
    types_.float32 = keep_type("float32");
    const char* integers[] = {"byte", "ubyte", "short", "ushort", "intc",
                              "uintc", "int_", "uint", "longlong", "ulonglong"};
    static_assert(std::size(integers) == std::size(NumpyTypes{}.integers));
    for (std::size_t i = 0; i < std::size(integers); ++i) types_.integers[i] = keep_type(integers[i]);
    complex64_ = keep("complex64");
    zeros_ = keep("zeros");
    geterr_ = keep("geterr");
    // numpy 2 keeps its error settings in a context variable; older ones
    // are asked at every use.
    py::object umath =
        py::reinterpret_steal<py::object>(PyImport_ImportModule("numpy._core._multiarray_umath"));
    PyErr_Clear();
    if (umath && py::hasattr(umath, "_extobj_contextvar")) {
        py::object variable = umath.attr("_extobj_contextvar");
        if (PyContextVar_CheckExact(variable.ptr())) errstate_variable_ = variable.release().ptr();
    }
    // The scalars are read and made with their values in place.
    if (types_.ndarray == nullptr || types_.matrix == nullptr || types_.float64 == nullptr ||
        types_.float32 == nullptr || !PyType_Check(complex64_) ||
        types_.float64->tp_basicsize != sizeof(PyDoubleScalarObject) ||
        types_.float32->tp_basicsize != sizeof(PyFloatScalarObject) ||
        reinterpret_cast<PyTypeObject*>(complex64_)->tp_basicsize != sizeof(PyCFloatScalarObject))
        return refuse("numpy's scalars are not laid out as this build expects");
    for (PyTypeObject* integer : types_.integers) {
        if (integer == nullptr) return refuse("numpy's integer scalars are not as expected");
    }
    if (arithmetic == Arithmetic::unused) return true;
    probed_ = true;
    return find_arithmetic(module) || refuse("numpy's arithmetic is not one the kernels know");
}

bool NumpyAtLoad::find_arithmetic(const py::object& module) {
    if (!find_loop(module.attr("power").ptr(), NPY_DOUBLE, power_loop) ||
        !find_loop(module.attr("log2").ptr(), NPY_DOUBLE, log2_loop)) {
        return false;
    }
    math_.power = numpy_power;
    math_.log2 = numpy_log2;

    // How numpy's complex loops round on this CPU.
    const std::complex<double> left = kernels::kRoundingProbeLeft,
                               right = kernels::kRoundingProbeRight;
    const auto complex_object = [](std::complex<double> z) {
        return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(z.real(), z.imag()));
    };
    py::object product =
        module.attr("multiply")(module.attr("array")(py::make_tuple(complex_object(left))),
                                module.attr("array")(py::make_tuple(complex_object(right))));
    const auto arrays = kernels::rounding_from_probe(complex_of(product[py::int_(0)].ptr()));
    if (!arrays) return false;
    math_.arrays = *arrays;

    // Single-precision channels alone stay with numpy if this probe fails.
    try {
        single_precision_channels_ = find_complex64_rounding(module);
    } catch (const py::error_already_set&) {
        single_precision_channels_ = false;
    }
    PyErr_Clear();

    py::object linalg_loops = py::module_::import("numpy.linalg._umath_linalg");
    if (!find_loop(linalg_loops.attr("det").ptr(), NPY_DOUBLE, det_real_loop) ||
        !find_loop(linalg_loops.attr("det").ptr(), NPY_CDOUBLE, det_complex_loop)) {
        return false;
    }
    math_.det_loop = {numpy_det_real, numpy_det_complex};
    math_.between_chunks = check_signals_keeping_fp_flags;

    // How its LAPACK factors; without a rounding the LU reproduces, every
    // determinant is numpy's loop's.
    if (rounding_switched_off()) {
        math_.lu = kernels::LuRounding::unknown;
        return !PyErr_Occurred();
    }
    py::object det = module.attr("linalg").attr("det");
    std::complex<double> probe_dets[kernels::kLuProbeCount];
    for (int index = 0; index < kernels::kLuProbeCount; ++index) {
        const kernels::LuProbe probe = kernels::lu_probe(index);
        py::list rows;
        for (int i = 0; i < probe.order; ++i) {
            py::list row;
            for (int j = 0; j < probe.order; ++j) {
                const std::complex<double> entry = kernels::lu_probe_entry(index, i, j);
                row.append(probe.complex_entries ? complex_object(entry) : py::float_(entry.real()));
            }
            rows.append(row);
        }
        probe_dets[index] = complex_of(det(module.attr("array")(rows)).ptr());
        if (PyErr_Occurred()) return false;
    }
    math_.lu = kernels::lu_rounding_from_probes(probe_dets).value_or(kernels::LuRounding::unknown);
    return !PyErr_Occurred();
}

// np.outer(v, v.conj()) of a complex64 probe vector whose products round
// differently when fused: the rounding that reproduces every entry, if one
// does, is how numpy forms a complex64 channel's outer product.
bool NumpyAtLoad::find_complex64_rounding(const py::object& module) {
    constexpr int kOrder = 8;
    std::complex<float> probe[kOrder];
    py::list entries;
    for (int k = 0; k < kOrder; ++k) {
        probe[k] = {static_cast<float>(1.0 + 0.7071067811865476 * k),
                    static_cast<float>(0.5772156649015329 * (k + 1) - 1.3)};
        entries.append(py::reinterpret_steal<py::object>(
            PyComplex_FromDoubles(probe[k].real(), probe[k].imag())));
    }
    py::object vector = module.attr("array")(entries, py::arg("dtype") = module.attr("complex64"));
    py::list outer = module.attr("outer")(vector, vector.attr("conj")()).attr("tolist")();
    for (const auto rounding : {kernels::ArrayRounding::fused, kernels::ArrayRounding::separate}) {
        bool all = true;
        for (int i = 0; i < kOrder && all; ++i) {
            py::list row = outer[py::int_(i)];
            for (int j = 0; j < kOrder && all; ++j) {
                const std::complex<double> numpy_product = complex_of(row[py::int_(j)].ptr());
                const std::complex<float> product = kernels::times_conj(probe[i], probe[j], rounding);
                all = numpy_product.real() == product.real() && numpy_product.imag() == product.imag();
            }
        }
        if (all) {
            math_.complex64_arrays = rounding;
            return !PyErr_Occurred();
        }
    }
    return false;
}

void NumpyAtLoad::capture(const frame::Global& np, Arithmetic arithmetic) {
    try {
        usable_ = take(np, arithmetic);
    } catch (const std::exception& error) {
        usable_ = refuse(std::string("numpy could not be examined: ") + error.what());
    }
    PyErr_Clear();
}

const char* NumpyAtLoad::determinant_route() const {
    if (!usable_ || !probed_) return "none";
    switch (math_.lu) {
        case kernels::LuRounding::plain: return "lu_plain";
        case kernels::LuRounding::openblas_avx2: return "lu_openblas_avx2";
        case kernels::LuRounding::openblas_avx512: return "lu_openblas_avx512";
        case kernels::LuRounding::unknown: return "numpy_det";
    }
    return "none";
}

// A namespace unchanged since the last check needs no lookups: one
// comparison per namespace instead of a lookup per attribute.
bool NumpyAtLoad::attributes_unchanged() const {
    bool unchanged = true;
    for (const Namespace& ns : namespaces_) unchanged = unchanged && ns.checked.current(ns.dict);
    if (unchanged) return true;
    for (const Attribute& a : attributes_) {
        if (PyDict_GetItem(a.dict, a.name) != a.object) return false;
    }
    for (Namespace& ns : namespaces_) ns.checked = frame::DictVersion(ns.dict);
    return true;
}

bool NumpyAtLoad::live(PyObject* np_now) const {
    if (!usable_ || np_now != np_ || !attributes_unchanged()) return false;
    // A profiler sees the numpy code's calls; the native one makes none.
    return !frame::thread_is_observed();
}

py::dict NumpyAtLoad::report(bool live_now) const {
    py::dict report;
    report["fast_paths"] = py::bool_(usable_);
    report["live"] = py::bool_(live_now);
    report["determinant_route"] = py::str(determinant_route());
    report["single_precision_channels"] = py::bool_(usable_ && single_precision_channels_);
    report["off_reason"] = usable_ ? py::object(py::none()) : py::object(py::str(off_reason_));
    return report;
}

bool NumpyAtLoad::underflow_ignored() const {
    // numpy keeps its error settings in a context variable whose value is
    // replaced, never changed, by np.errstate and np.seterr: while it is the
    // object seen last (kept alive here, so not a new one at its address),
    // the answer is the one found then.
    if (errstate_variable_ != nullptr) {
        PyObject* value = nullptr;
        if (PyContextVar_Get(errstate_variable_, nullptr, &value) < 0) {
            PyErr_Clear();
        } else if (value != nullptr) {
            py::object current = py::reinterpret_steal<py::object>(value);
            if (current.ptr() != errstate_seen_.ptr()) {
                errstate_seen_ = current;
                errstate_underflow_ignored_ = ask_underflow_ignored();
            }
            return errstate_underflow_ignored_;
        }
    }
    return ask_underflow_ignored();
}

bool NumpyAtLoad::ask_underflow_ignored() const {
    auto settings = py::reinterpret_steal<py::object>(PyObject_CallNoArgs(geterr_));
    if (!settings) {
        PyErr_Clear();
        return false;
    }
    PyObject* under =
        PyDict_Check(settings.ptr()) ? PyDict_GetItemString(settings.ptr(), "under") : nullptr;
    return under != nullptr && PyUnicode_Check(under) &&
           PyUnicode_CompareWithASCIIString(under, "ignore") == 0;
}

// As numpy makes its scalars itself (PyArrayScalar_New): allocated by the
// type and the value written in; np.float64(x) gives the same object by a
// longer way (argument parsing, then float's constructor).
py::object NumpyAtLoad::scalar(double x) const {
    PyTypeObject* type = types_.float64;
    PyObject* result = type->tp_alloc(type, 0);
    if (result == nullptr) throw py::error_already_set();
    reinterpret_cast<PyDoubleScalarObject*>(result)->obval = x;
    return py::reinterpret_steal<py::object>(result);
}

py::object NumpyAtLoad::complex64_scalar(std::complex<float> z) const {
    auto* type = reinterpret_cast<PyTypeObject*>(complex64_);
    PyObject* result = type->tp_alloc(type, 0);
    if (result == nullptr) throw py::error_already_set();
    npy_cfloat& value = reinterpret_cast<PyCFloatScalarObject*>(result)->obval;
    npy_csetrealf(&value, z.real());
    npy_csetimagf(&value, z.imag());
    return py::reinterpret_steal<py::object>(result);
}

bool FpGuard::clean() const {
    const int raised = watch_.raised();
    if (raised & kernels::kFpTroubleFlags) return false;
    if (raised & kernels::kFpUnderflow) return numpy_.underflow_ignored();
    return true;
}

}  // namespace velmora::fastpath
