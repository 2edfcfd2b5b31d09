"""The PEP 517 and PEP 660 build backend of flowloom-tarn-core.

A wheel holds the extension module built by CMake (Release unless the
config setting `build-type` says otherwise, without tests, stripped), its
type stubs beside it, the flowloom package, whose native part lives in the
same extension module, and the licence. The version is the one in
CMakeLists.txt's project() call; the README is the long description.
Metadata needs no build. An editable install builds the module into
build-editable/ in the tree and puts that folder and src/python on the path,
so the flowloom package's Python files are used where they are.

Wheels are reproducible: every entry is stamped with SOURCE_DATE_EPOCH (or
1980-01-01 without it) and written in name order. Building needs what the
C++ build needs (CMake, a C++20 compiler, nlohmann/json, Asio;
scripts/setup.sh --c-only installs them) and the Python 3.13 headers of the
interpreter running the build. CMake's output goes to standard error as it
comes (pip shows it with -v).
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
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    return ("Metadata-Version: 2.1\n"
            "Name: flowloom-tarn-core\n"
            f"Version: {_version()}\n"
            "Summary: Native execution core of a graph workflow runtime\n"
            "License: Apache-2.0\n"
            "Classifier: License :: OSI Approved :: Apache Software License\n"
            "Classifier: Programming Language :: Python :: 3.13\n"
            "Classifier: Operating System :: POSIX :: Linux\n"
            "Requires-Python: ==3.13.*\n"
            "Description-Content-Type: text/markdown\n"
            "\n" + readme)


def _dist_info():
    return f"{DISTRIBUTION}-{_version()}.dist-info"


def _build_type(config_settings):
    build_type = (config_settings or {}).get("build-type", "Release")
    if build_type not in ("Release", "RelWithDebInfo", "Debug", "MinSizeRel"):
        raise ValueError(f"build-type must be Release, RelWithDebInfo, Debug or MinSizeRel, not {build_type!r}")
    return build_type


def _tag():
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{interpreter}-{interpreter}-{platform}"


def _build_module(build_dir, config_settings):
    """Configures and builds the extension module; returns its path."""
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), f"-DCMAKE_BUILD_TYPE={_build_type(config_settings)}",
                    "-DFLOWLOOM_BUILD_TESTING=OFF", "-DFLOWLOOM_BUILD_PYTHON=ON",
                    f"-DFLOWLOOM_PYTHON={sys.executable}"], check=True, stdout=sys.stderr)
    subprocess.run(["cmake", "--build", str(build_dir), "--target", "flowloom_python",
                    "-j", os.environ.get("JOBS", str(os.cpu_count() or 2))], check=True, stdout=sys.stderr)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    return pathlib.Path(build_dir) / f"{MODULE}{suffix}"


def _stripped(module):
    """The module's bytes without symbols or debug information (as built when `strip` is missing)."""
    stripped = module.with_name(module.name + ".stripped")
    try:
        subprocess.run(["strip", "--strip-unneeded", "-o", str(stripped), str(module)], check=True,
                       stdout=sys.stderr)
    except (OSError, subprocess.CalledProcessError):
        return module.read_bytes()
    return stripped.read_bytes()


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}\n"


def _date_time():
    """The time stamp of every wheel entry: SOURCE_DATE_EPOCH, or 1980-01-01."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return (1980, 1, 1, 0, 0, 0)
    import time
    return time.gmtime(max(int(epoch), 315532800))[:6]  # a zip file cannot go before 1980


def _write_wheel(directory, files):
    """Writes a wheel of `files` (archive name -> bytes) into `directory`; returns its file name."""
    dist_info = _dist_info()
    files = dict(files)
    files[f"{dist_info}/METADATA"] = _metadata().encode()
    files[f"{dist_info}/LICENSE"] = (ROOT / "LICENSE").read_bytes()
    files[f"{dist_info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: flowloom_build\n"
                                   f"Root-Is-Purelib: false\nTag: {_tag()}\n").encode()
    record_name = f"{dist_info}/RECORD"
    record = "".join(_record_line(name, data) for name, data in files.items()) + f"{record_name},,\n"
    files[record_name] = record.encode()
    wheel_name = f"{DISTRIBUTION}-{_version()}-{_tag()}.whl"
    stamp = _date_time()
    with zipfile.ZipFile(pathlib.Path(directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as wheel:
        for name in sorted(files, key=lambda n: (n.startswith(dist_info), n)):  # dist-info last
            entry = zipfile.ZipInfo(name, date_time=stamp)
            entry.external_attr = (0o755 if name.endswith(".so") else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, files[name])
    return wheel_name


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    """Writes the .dist-info folder without building anything; returns its name."""
    dist_info = pathlib.Path(metadata_directory) / _dist_info()
    dist_info.mkdir(parents=True, exist_ok=True)
    (dist_info / "METADATA").write_text(_metadata(), encoding="utf-8")
    (dist_info / "LICENSE").write_bytes((ROOT / "LICENSE").read_bytes())
    return dist_info.name


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def _package_files():
    files = {f"{MODULE}.pyi": (ROOT / "src" / "python" / f"{MODULE}.pyi").read_bytes()}
    package = ROOT / "src" / "python" / PACKAGE
    for path in sorted(package.iterdir()):
        if path.is_file() and (path.suffix == ".py" or path.name == "py.typed"):
            files[f"{PACKAGE}/{path.name}"] = path.read_bytes()
    return files


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    with tempfile.TemporaryDirectory(prefix="flowloom-wheel-") as build_dir:
        module = _build_module(build_dir, config_settings)
        files = {module.name: _stripped(module)}
        files.update(_package_files())
        return _write_wheel(wheel_directory, files)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel that puts the tree's module build and its flowloom package on the path."""
    build_dir = ROOT / "build-editable"
    _build_module(build_dir, config_settings)
    paths = f"{build_dir}\n{ROOT / 'src' / 'python'}\n"
    return _write_wheel(wheel_directory, {f"{DISTRIBUTION}_editable.pth": paths.encode()})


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
