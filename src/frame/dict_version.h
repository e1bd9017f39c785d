// Whether a namespace dict is unchanged since a lookup, so that what the
// lookup found may be used again without looking it up.
//
// Up to Python 3.11 every dict carries a version tag that the interpreter
// sets from one process-wide counter whenever a dict is made or changed: an
// equal tag means the same dict, unchanged. No public call reads it: the
// field of PyDictObject is read (checked on 3.9.18, 3.10.13, 3.11.7).
// Python 3.12 deprecates the tag; there nothing is remembered and every use
// looks the name up.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velmora::frame {

#if PY_VERSION_HEX < 0x030C0000
class DictVersion {
public:
    static constexpr bool kKept = true;

    DictVersion() = default;
    // `dict` may be null: no dict, no version.
    explicit DictVersion(PyObject* dict) : tag_(dict ? tag(dict) : 0) {}

    // Whether `dict` is the dict this was taken from, unchanged since.
    bool current(PyObject* dict) const { return tag_ != 0 && dict != nullptr && tag(dict) == tag_; }
    bool operator==(const DictVersion& other) const { return tag_ == other.tag_; }

private:
    static std::uint64_t tag(PyObject* dict) {
        return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    }

    std::uint64_t tag_ = 0;
};
#else
class DictVersion {
public:
    static constexpr bool kKept = false;

    DictVersion() = default;
    explicit DictVersion(PyObject*) {}
    bool current(PyObject*) const { return false; }
    bool operator==(const DictVersion&) const { return false; }
};
#endif

}  // namespace velmora::frame
