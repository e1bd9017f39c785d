"""Achievable rates for a base station helped by compress-and-forward receivers.

The package holds three extension modules: ``velmora.rates`` (the rate
formulas), ``velmora.orlisk`` (the entropy-condition check of a distributed
compression configuration) and ``velmora.sundrel`` (the rate optimisers).
"""


def __getattr__(name: str) -> str:
    # __version__ is read from the installed package's metadata (the version
    # in pyproject.toml) when asked for, so that importing a module of the
    # package loads nothing more.
    if name == "__version__":
        from importlib.metadata import version

        return version("velmora")
    raise AttributeError(f"module 'velmora' has no attribute {name!r}")
