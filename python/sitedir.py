"""Prints where this interpreter looks for pure-Python packages of an install
prefix (argument 1): what cmake --install uses for the brelk package.

- the prefix of the user's own site (~/.local): the user site directory;
- Debian's interpreter: /usr/lib/python3/dist-packages for /usr (as Debian's
  packages do), <prefix>/lib/python3.X/dist-packages for other prefixes
  (/usr/local is on Debian's path that way);
- any other interpreter: sysconfig's purelib for that prefix.
"""

import os
import site
import sys
import sysconfig


def site_dir(prefix: str) -> str:
    prefix = os.path.normpath(prefix)
    if site.USER_BASE and os.path.normpath(site.USER_BASE) == prefix:
        return site.getusersitepackages()
    version = f"{sys.version_info[0]}.{sys.version_info[1]}"
    if "deb_system" in sysconfig.get_scheme_names():
        if prefix == "/usr":
            return "/usr/lib/python3/dist-packages"
        return os.path.join(prefix, "lib", f"python{version}", "dist-packages")
    return sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: sitedir.py PREFIX")
    print(site_dir(sys.argv[1]))
