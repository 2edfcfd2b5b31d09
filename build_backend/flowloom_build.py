"""The PEP 517 build backend of flowloom-tarn-core.

A wheel holds the extension module built by CMake (Release, without tests),
its type stubs beside it, and the flowloom package, whose native part lives
in the same extension module. The version is the one in CMakeLists.txt's
project() call. Building needs what the C++ build needs (CMake, a C++20
compiler, nlohmann/json, Asio; scripts/setup.sh --c-only installs them) and
the Python 3.13 headers of the interpreter running the build.
"""
import base64
import hashlib
import io
import os
import pathlib
import re
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
DISTRIBUTION = "flowloom_tarn_core"  # the distribution name as file names spell it
MODULE = "flowloom_tarn_core"
PACKAGE = "flowloom"


def _version():
    text = (ROOT / "CMakeLists.txt").read_text()
    match = re.search(r"project\(\s*flowloom_tarn_core\s+VERSION\s+([0-9.]+)", text)
    if not match:
        raise RuntimeError("no project(flowloom_tarn_core VERSION ...) in CMakeLists.txt")
    return match.group(1)


def _metadata():
    return ("Metadata-Version: 2.1\n"
            "Name: flowloom-tarn-core\n"
            f"Version: {_version()}\n"
            "Summary: Native execution core of a graph workflow runtime\n"
            "Requires-Python: ==3.13.*\n")


def _tag():
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{interpreter}-{platform}"


def _build_module(build_dir):
    """Configures and builds the extension module; returns its path."""
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                    "-DFLOWLOOM_BUILD_TESTING=OFF", "-DFLOWLOOM_BUILD_PYTHON=ON",
                    f"-DFLOWLOOM_PYTHON={sys.executable}"], check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "flowloom_python",
                    "-j", os.environ.get("JOBS", "2")], check=True, stdout=sys.stderr)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    return pathlib.Path(build_dir) / f"{MODULE}{suffix}"


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def _write_wheel(directory, files):
    """Writes a wheel of `files` (archive name -> bytes) into `directory`; returns its file name."""
    dist_info = f"{DISTRIBUTION}-{_version()}.dist-info"
    files = dict(files)
    files[f"{dist_info}/METADATA"] = _metadata().encode()
    files[f"{dist_info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: flowloom_build\n"
                                   f"Root-Is-Purelib: false\nTag: {_tag()}\n").encode()
    record_name = f"{dist_info}/RECORD"
    record = "".join(_record_line(name, data) for name, data in files.items()) + f"{record_name},,\n"
    files[record_name] = record.encode()
    wheel_name = f"{DISTRIBUTION}-{_version()}-{_tag()}.whl"
    with zipfile.ZipFile(pathlib.Path(directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory(prefix="flowloom-wheel-") as build_dir:
        module = _build_module(build_dir)
        files = {module.name: module.read_bytes(),
                 f"{MODULE}.pyi": (ROOT / "src" / "python" / f"{MODULE}.pyi").read_bytes()}
        package = ROOT / "src" / "python" / PACKAGE
        for path in sorted(package.iterdir()):
            if path.is_file() and (path.suffix == ".py" or path.name == "py.typed"):
                files[f"{PACKAGE}/{path.name}"] = path.read_bytes()
        return _write_wheel(wheel_directory, files)


def build_sdist(sdist_directory, config_settings=None):
    """A source archive of the files git tracks (or of the tree, without build output)."""
    name = f"{DISTRIBUTION}-{_version()}"
    try:
        listed = subprocess.run(["git", "ls-files"], cwd=ROOT, check=True, capture_output=True, text=True)
        paths = [ROOT / line for line in listed.stdout.splitlines()]
    except (OSError, subprocess.CalledProcessError):
        paths = [p for p in ROOT.rglob("*") if p.is_file() and not p.relative_to(ROOT).parts[0].startswith("build")]
    archive = f"{name}.tar.gz"
    with tarfile.open(pathlib.Path(sdist_directory) / archive, "w:gz") as tar:
        for path in paths:
            tar.add(path, arcname=f"{name}/{path.relative_to(ROOT)}")
        info = tarfile.TarInfo(f"{name}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return archive
