// Everything a module source needs: its Module, globals and builtins, Def,
// STEP and Arg for its functions, Inner and Record for their inner functions,
// and the operations their bodies use.
#pragma once

#include "errors.h"
#include "function.h"
#include "inner_function.h"
#include "module.h"
#include "globals.h"
#include "ops.h"

namespace velmora {
namespace py = pybind11;
using namespace pybind11::literals;
using frame::Arg;
using frame::Call;
using frame::Def;
}  // namespace velmora
