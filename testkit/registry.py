"""The functions of velmora's three modules and their plain-Python
counterparts. Every row is read from the module itself (which functions it
binds, in its order, their parameters and binding), so the registry cannot
drift from the modules; what a function should look like is for the tests
to state."""
import collections
import inspect
import types

import velmora.orlisk
import velmora.rates
import velmora.sundrel
from testkit import reference

MODULE_NAMES = ("rates", "orlisk", "sundrel")


def _implementation(name, package):
    modules = tuple(getattr(package, short) for short in MODULE_NAMES)
    return types.SimpleNamespace(name=name, rates=package.rates, orlisk=package.orlisk,
                                 sundrel=package.sundrel, modules=modules)


EXTENSION = _implementation("velmora", velmora)
REFERENCE = _implementation("reference", reference)
IMPLEMENTATIONS = {"velmora": EXTENSION, "reference": REFERENCE}

BY_NAME = "by position or keyword"
ONE_POSITIONAL = "one positional argument"


class Function(collections.namedtuple("Function", "module name parameters binding")):
    """One function of a velmora module: its module's short name, its name,
    its parameter names and how it binds them (BY_NAME or ONE_POSITIONAL),
    as the function's signature gives them; `ours` is the function as the
    module holds it now, `reference` its plain-Python counterpart."""

    @property
    def ours(self):
        return getattr(getattr(velmora, self.module), self.name)

    @property
    def reference(self):
        return getattr(getattr(reference, self.module), self.name)

    def of(self, implementation):
        """The function as `implementation` (EXTENSION or REFERENCE) holds it."""
        return getattr(getattr(implementation, self.module), self.name)


def _row(module, name, function):
    parameters = inspect.signature(function).parameters.values()
    positional_only = all(p.kind is p.POSITIONAL_ONLY for p in parameters)
    return Function(module, name, tuple(p.name for p in parameters),
                    ONE_POSITIONAL if positional_only else BY_NAME)


def _functions():
    rows = []
    for short in MODULE_NAMES:
        module = getattr(velmora, short)
        rows += [_row(short, name, value) for name, value in vars(module).items()
                 if isinstance(value, types.BuiltinFunctionType) and value.__self__ is module]
    return rows


# Each module's functions in the order its module statements bind them.
FUNCTIONS = _functions()
FUNCTION = {f.name: f for f in FUNCTIONS}


def functions_of(module):
    """The registry rows of one module (its short name), in binding order."""
    return [f for f in FUNCTIONS if f.module == module]
