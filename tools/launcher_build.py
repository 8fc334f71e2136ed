"""The launcher's release build folder, configured and brought up to date on
demand, for tests and benchmarks that run what it builds."""

import os
import shlex
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUORVANE_BUILD_DIR", os.path.join(REPO, "build"))
RELEASE = "quorvane-transcriber"


def build(*targets):
    """Configure BUILD when it has never been, then build `targets` (all
    targets when none is named)."""
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    command = ["cmake", "--build", BUILD]
    for target in targets:
        command += ["--target", target]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return BUILD


def build_variant(payload_dir, output):
    """The release launcher's own compile and link commands, run again with
    another payload folder embedded."""
    build(RELEASE)
    commands = subprocess.run(["ninja", "-C", BUILD, "-t", "commands", RELEASE], check=True,
                              capture_output=True, text=True).stdout.splitlines()
    generated = os.path.join(os.path.dirname(output), "payload.cpp")
    subprocess.run(["cmake", f"-DPAYLOAD_DIR={payload_dir}", f"-DOUTPUT={generated}", "-P",
                    os.path.join(REPO, "cmake", "embed_payload.cmake")], check=True,
                   stdout=subprocess.DEVNULL)
    compile_line = next(c for c in commands if " -c " in c and f"{RELEASE}-payload.cpp" in c)
    # Ninja wraps the link as ": && LINK && :".
    link_line = next(part for part in commands[-1].split("&&") if " -o " in part)
    words, skip = [], False
    for word in shlex.split(compile_line):  # drop the dependency-file options
        if skip or word == "-MD":
            skip = False
        elif word in ("-MT", "-MF"):
            skip = True
        else:
            words.append(word)
    obj = words[words.index("-o") + 1]
    source = words[words.index("-c") + 1]
    variant_obj = os.path.join(os.path.dirname(output), "payload.o")
    words = [variant_obj if w == obj else generated if w == source else w for w in words]
    subprocess.run(words, cwd=BUILD, check=True)
    words = shlex.split(link_line)
    out = words[words.index("-o") + 1]
    words = [variant_obj if w == obj else output if w == out else w for w in words]
    subprocess.run(words, cwd=BUILD, check=True)
    return output
