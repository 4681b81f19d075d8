# SPDX-License-Identifier: Apache-2.0
"""The one way the scripts build kivo: a preset, its branding and execution
level, from the work tree or from a clean copy of a commit."""
import json
import os
import re
import shutil
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_kivo(build_dir, preset="windows", execution_level=None, branding=None, commit=None,
               targets=("kivo",), cmake_args=(), source_dir=None, tests=False, configure_output=None):
    """Configures |preset| in |build_dir| and builds |targets|; returns the
    absolute path of the built kivo (kivo.exe for a Windows preset).

    branding: {CMake branding variable: value}, such as KIVO_PRODUCT_NAME.
    commit: build only what that commit holds, from a fresh copy of it in
    |source_dir| (default BUILD_DIR-source); both directories are emptied first.
    tests: keep the tests in the build (off unless a target needs them).
    targets: empty to configure only (for a compile database).
    cmake_args: further arguments for the configure step, given last.
    configure_output: where the configure step's messages go (a file).
    The build's output goes nowhere, its errors to stderr; a failed step
    raises subprocess.CalledProcessError."""
    build_dir = os.path.abspath(build_dir)
    source = REPO
    arguments = [f"-DKIVO_TESTS={'ON' if tests else 'OFF'}"]
    if commit is not None:
        source = os.path.abspath(source_dir or build_dir + "-source")
        arguments += copy_commit(commit, source, build_dir)
    if execution_level is not None:
        arguments.append(f"-DKIVO_EXECUTION_LEVEL={execution_level}")
    arguments += [f"-D{name}={value}" for name, value in (branding or {}).items()]
    arguments += list(cmake_args)
    forget_other_generator(build_dir)
    subprocess.run(["cmake", "-S", source, "-B", build_dir, "--preset", preset, "--no-warn-unused-cli"] +
                   arguments, cwd=REPO, stdout=configure_output or subprocess.DEVNULL, check=True)
    if targets:
        subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", *targets], cwd=REPO,
                       stdout=subprocess.DEVNULL, check=True)
    return os.path.join(build_dir, "kivo.exe" if preset.startswith("windows") else "kivo")


def build_directory(name):
    """build/NAME, for a build of the work tree.  Every such build sits right
    in build/, as the test command's lanes' do: ccache (its base_dir at the
    work tree) hashes paths relative to the build directory, so at that
    depth a build takes what the others compiled."""
    return os.path.join(REPO, "build", name)


def forget_other_generator(build_dir):
    """Lets |build_dir| be configured again when an earlier configure wrote it
    for a generator other than the presets' (CMake would refuse): its cache
    and CMake's own files go, what was built stays to be built over."""
    cache = os.path.join(build_dir, "CMakeCache.txt")
    if not os.path.exists(cache):
        return
    with open(os.path.join(REPO, "CMakePresets.json"), encoding="utf-8") as presets:
        wanted = {preset.get("generator") for preset in json.load(presets)["configurePresets"]} - {None}
    if cmake_cache(build_dir).get("CMAKE_GENERATOR") not in wanted:
        os.remove(cache)
        shutil.rmtree(os.path.join(build_dir, "CMakeFiles"), ignore_errors=True)


def cmake_cache(build_dir):
    """{name: value} of BUILD_DIR/CMakeCache.txt."""
    values = {}
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            match = re.match(r"([A-Za-z_0-9]+):[A-Z]+=(.*)$", line.rstrip("\n"))
            if match:
                values[match.group(1)] = match.group(2)
    return values


def copy_commit(commit, source, build_dir):
    """Empties |source| and |build_dir| and puts the files of |commit| into
    |source|; returns the CMake arguments that a build of the copy needs."""
    full = git_output("rev-parse", f"{commit}^{{commit}}")
    revision = git_output("rev-parse", "--short=12", full)
    for directory in (source, build_dir):
        shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(source)
    archive = subprocess.Popen(["git", "archive", full], cwd=REPO, stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
    archive.stdout.close()
    if archive.wait() != 0:
        raise subprocess.CalledProcessError(archive.returncode, ["git", "archive", full])
    # The downloaded sources are the work tree's, copied to where the copy's
    # build looks for them: a build at SOURCE/build/PRESET then compiles
    # with the same relative paths as the work tree's, and ccache (with its
    # base_dir at the work tree) answers from what that one compiled.
    if os.path.isdir(os.path.join(REPO, "build-cache")):
        shutil.copytree(os.path.join(REPO, "build-cache"), os.path.join(source, "build-cache"))
    # The copy has no .git: the commit reaches kivo.exe's version information
    # from here.
    return [f"-DKIVO_SOURCE_REVISION={revision}"]


def git_output(*args):
    """What git |args| prints, run in the work tree, without the line end."""
    return subprocess.run(["git", *args], cwd=REPO, stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()
