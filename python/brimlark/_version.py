# SPDX-License-Identifier: GPL-3.0-or-later
# The package's version: the library release it was written with (BRIMLARK_VERSION).
__version__ = "0.2.0"
