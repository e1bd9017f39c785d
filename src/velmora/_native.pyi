from typing import Optional, TypedDict

class FastPathStatus(TypedDict):
    fast_paths: bool
    live: bool
    determinant_route: str
    single_precision_channels: bool
    off_reason: Optional[str]

def status() -> dict[str, FastPathStatus]: ...
