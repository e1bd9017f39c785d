// Attributes that the module sources look up by a name they spell out,
// `x.attr("shape")`. The interned name is made once per name; for a module
// (np.linalg, say) the answer is used again while the module's namespace is
// unchanged (dict_version.h), which gives the answer a new lookup would.
#pragma once

#include <cstddef>
#include <utility>

#include "call.h"
#include "errors.h"

namespace velmora::frame {

// An attribute name written in the source. Only an array of characters
// makes one (a string literal, in practice), never a pointer or a
// std::string: the cache keeps one entry per name by the text's address,
// so a name computed at run time, new at every call, cannot enter it.
class StaticName {
public:
    template <std::size_t N>
    constexpr StaticName(const char (&text)[N]) : text_(text) {}
    constexpr const char* text() const { return text_; }

private:
    const char* text_;
};

// What the cache keeps for one name; found on first use, kept for the
// process's life.
struct AttributeSite;
AttributeSite& attribute_site(StaticName name);

// An object whose attributes are looked up at once. pybind11's attr() defers
// the lookup to the accessor's first use, which in a call expression comes
// after the arguments; Python looks the callee up before it evaluates them.
class Value : public py::object {
public:
    Value(py::object object) : py::object(std::move(object)) {}
    Value attr(StaticName name) const;

    template <typename... Args>
    py::object operator()(Args&&... args) const {
        return frame::call(*this, std::forward<Args>(args)...);
    }
};

// A body's parameter, borrowed from the caller for the call. Its attributes
// are looked up at once by interned name, as Value's are (pybind11's attr()
// makes a new str for the name at every use).
class Arg : public py::handle {
public:
    Arg(py::handle object) : py::handle(object) {}
    Value attr(StaticName name) const;
};

// `object.name` through the name's site.
Value attribute_at(PyObject* object, AttributeSite& site);

}  // namespace velmora::frame
