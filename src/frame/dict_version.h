// Whether a namespace dict is unchanged since a lookup, so that what the
// lookup found may be used again without looking it up.
//
// Up to Python 3.11 every dict carries a version tag (python_compat.h):
// equal tags mean the same dict, unchanged. From 3.12 on there is none, so
// nothing is remembered and every use looks the name up.
#pragma once

#include <Python.h>

#include "python_compat.h"

#include <cstdint>

namespace velmora::frame {

class DictVersion {
public:
    static constexpr bool kKept = compat::kDictVersionTags;

    DictVersion() = default;
    // `dict` may be null: no dict, no version.
    explicit DictVersion(PyObject* dict) : tag_(dict ? compat::dict_version_tag(dict) : 0) {}

    // Whether `dict` is the dict this was taken from, unchanged since.
    bool current(PyObject* dict) const {
        return tag_ != 0 && dict != nullptr && compat::dict_version_tag(dict) == tag_;
    }
    bool operator==(const DictVersion& other) const { return tag_ != 0 && tag_ == other.tag_; }

private:
    std::uint64_t tag_ = 0;  // 0: no version (none kept, or no dict)
};

}  // namespace velmora::frame
