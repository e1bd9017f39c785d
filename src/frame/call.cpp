#include "call.h"

#include <algorithm>
#include <vector>

namespace velmora::frame {

namespace {

// The keyword-name tuples made so far, by the addresses of their texts.
struct KeywordNames {
    std::vector<const char*> texts;
    PyObject* tuple;  // kept for the process's life
};
std::vector<KeywordNames> keyword_name_tuples;

}  // namespace

PyObject* keyword_names(const char* const* texts, std::size_t count) {
    for (const KeywordNames& known : keyword_name_tuples) {
        if (known.texts.size() == count && std::equal(texts, texts + count, known.texts.begin()))
            return known.tuple;
    }
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(count));
    if (tuple == nullptr) return nullptr;
    for (std::size_t index = 0; index < count; ++index) {
        PyObject* name = PyUnicode_InternFromString(texts[index]);
        if (name == nullptr) {
            Py_DECREF(tuple);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(index), name);
    }
    keyword_name_tuples.push_back({std::vector<const char*>(texts, texts + count), tuple});
    return tuple;
}

}  // namespace velmora::frame
