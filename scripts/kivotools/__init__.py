# SPDX-License-Identifier: Apache-2.0
"""Code shared by kivo's scripts: building kivo (build), ok/FAIL checks
(checks), the seed of a randomised check (seed), reading a built kivo.exe
(pe) and its third-party notices (notices), throw-away code signing
(signing).

The scripts in scripts/ import it as a package; nothing here is run on its own.
"""
