# The package around the extension module korvane._korvane. Its classes are
# named korvane.<Class> (that is what __module__, repr and pickles show), so
# they are re-exported here under the same names; the package docstring is
# the extension's.

from . import _korvane
from ._korvane import *  # noqa: F401,F403 (the names are listed in __all__)

__doc__ = _korvane.__doc__
__all__ = _korvane.__all__

# The one place the release number is written: the build reads it from here
# into the package metadata.
__version__ = "0.1.0"
