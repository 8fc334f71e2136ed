"""The worker ladder: stand-in workers for its failure paths, the real
worker for one whole transcription, the inference slot between processes."""

import glob
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import acceleration
import engine
import inference
from speech_support import CANCELLED, WAITING, Lease, slot_held_here, steps
from waiting import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
FAILED = "Transcription failed. Close memory-heavy apps and retry. No story was submitted. "


def app_threads(count):
    """How the progress sentence counts threads: "1 thread", "2 threads"."""
    return f"{count} thread" + ("" if count == 1 else "s")


def slot_is_free():
    return not slot_held_here(engine.SLOT_PORT)


def speech_folders():
    return glob.glob(os.path.join(engine.ROOT, "speech-*"))


@pytest.fixture
def gpu(tmp_path, monkeypatch):
    """A stand-in nvidia-smi on PATH; `gpu(free)` sets the free memory it
    reports, or None for no GPU at all. The GPU library folder is made
    complete so that no download happens."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    library = os.path.join(engine.ROOT, acceleration.LIBRARY_FOLDER)
    os.makedirs(library, exist_ok=True)
    with open(os.path.join(library, "libcublas.so.12"), "w"):
        pass
    with open(os.path.join(library, "ready.json"), "w") as ready:
        json.dump(["libcublas.so.12"], ready)

    def set_free(free):
        smi = bin_dir / "nvidia-smi"
        if free is None:
            if smi.exists():
                smi.unlink()
            return
        smi.write_text(f"#!/bin/sh\necho {free}\necho 99999\n")
        smi.chmod(0o755)

    set_free(None)
    yield set_free
    import shutil
    shutil.rmtree(library)


@pytest.fixture
def stand_in(tmp_path, monkeypatch):
    """Run the stand-in worker; `stand_in(plan)` sets what each attempt does
    and returns a function that reads the log of started workers."""
    log = tmp_path / "workers.log"
    plan_file = tmp_path / "plan.json"
    monkeypatch.setattr(inference, "WORKER", os.path.join(HERE, "stand_in_worker.py"))
    monkeypatch.setenv("STANDIN_LOG", str(log))
    monkeypatch.setenv("STANDIN_PLAN", str(plan_file))

    def configure(plan):
        plan_file.write_text(json.dumps(plan))

        def started():
            if not log.exists():
                return []
            return [json.loads(line) for line in log.read_text().splitlines()]
        return started

    yield configure
    assert speech_folders() == []
    assert slot_is_free()


def test_gpu_failure_falls_back_to_the_cpu(stand_in, gpu):
    gpu(2048)
    started = stand_in({"cuda/small": "fail:CUDA driver version is insufficient"})
    lease = Lease()
    document = inference.transcribe("/media/a.mp4", "https://youtu.be/x", "A", lease)
    assert document["attempt"] == "cpu/small"
    threads = acceleration.cpu_threads()
    assert [w["attempt"] for w in started()] == ["cuda/small", "cpu/small"]
    assert steps(lease) == ["Transcribing on NVIDIA GPU / small",
                              f"Transcribing on CPU ({app_threads(threads)}) / small"]
    gpu_env = started()[0]["env"]
    library = os.path.join(engine.ROOT, acceleration.LIBRARY_FOLDER)
    assert gpu_env["QUORVANE_GPU_LIBRARY_DIR"] == library
    assert gpu_env["LD_LIBRARY_PATH"].split(os.pathsep)[0] == library
    assert gpu_env["PATH"].split(os.pathsep)[0] == library
    assert "QUORVANE_GPU_LIBRARY_DIR" not in started()[1]["env"]


@pytest.mark.parametrize("free, ladder", [
    (None, ["cpu/small"]), (1535, ["cpu/small"]), (1536, ["cuda/small", "cpu/small"])])
def test_gpu_attempt_needs_1536_mib(stand_in, gpu, free, ladder):
    gpu(free)
    started = stand_in({"cuda/small": "fail:no", "cpu/small": "ok"})
    inference.transcribe("/media/a.mp4", "s", "t")
    assert [w["attempt"] for w in started()] == ladder


def test_unusable_gpu_setup_is_skipped(stand_in, gpu, monkeypatch):
    gpu(4096)

    def broken(root, progress=None):
        raise OSError("network unreachable")
    monkeypatch.setattr(acceleration, "prepare_gpu", broken)
    started = stand_in({})
    lease = Lease()
    inference.transcribe("/media/a.mp4", "s", "t", lease)
    assert [w["attempt"] for w in started()] == ["cpu/small"]
    assert steps(lease)[0] == "GPU setup unavailable; using the CPU."


@pytest.mark.parametrize("text", [
    "terminate called after throwing an instance of 'std::bad_alloc'\n  what():  std::bad_alloc",
    "RuntimeError: BAD_ALLOC", "MemoryError", "CUDA out of MEMORY", "failed to Allocate 80 MB"])
def test_memory_failure_of_small_falls_back_to_base_with_two_threads(stand_in, text):
    started = stand_in({"cpu/small": "fail:" + text})
    lease = Lease()
    document = inference.transcribe("/media/a.mp4", "s", "t", lease)
    assert document["attempt"] == "cpu/base"
    workers = started()
    assert [w["attempt"] for w in workers] == ["cpu/small", "cpu/base"]
    assert {workers[1]["env"][name] for name in
            ("QUORVANE_CPU_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")} == {"2"}
    assert lease.messages[-1] == "Transcribing on CPU (2 threads) / base"


@pytest.mark.parametrize("plan, ladder, tail", [
    ({"cpu/small": "fail:Traceback ...\nValueError: broken file"}, ["cpu/small"],
     "Traceback ...\nValueError: broken file"),
    ({"cpu/small": "quiet"}, ["cpu/small"], ""),
    ({"cpu/small": "fail:bad_alloc", "cpu/base": "fail:" + "x" * 500 + "bad_alloc"},
     ["cpu/small", "cpu/base"], ("x" * 500 + "bad_alloc")[-400:]),
    ({"cpu/small": "fail:" + "é" * 450}, ["cpu/small"], "é" * 400),
])
def test_other_failures_end_with_the_fixed_sentence(stand_in, plan, ladder, tail):
    started = stand_in(plan)
    with pytest.raises(RuntimeError) as caught:
        inference.transcribe("/media/a.mp4", "s", "t")
    assert str(caught.value) == FAILED + tail
    assert [w["attempt"] for w in started()] == ladder


def test_cancellation_kills_the_worker(stand_in):
    started = stand_in({"cpu/small": "sleep"})
    lease = Lease()

    def cancel_when_started():
        try:
            wait_until(started, 60, what="the worker to start")
        finally:
            lease.cancelled.set()
    canceller = threading.Thread(target=cancel_when_started)
    canceller.start()
    begun = time.monotonic()
    with pytest.raises(RuntimeError, match=f"^{CANCELLED}$"):
        inference.transcribe("/media/a.mp4", "s", "t", lease)
    print(f"ended {time.monotonic() - begun:.2f} s after the start")
    canceller.join()
    pid = started()[0]["pid"]
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_worker_environment_and_command_line(stand_in, monkeypatch):
    monkeypatch.setenv("OSTRELLE_MODEL_DIR", "/somewhere/else")
    monkeypatch.setenv("OSTRELLE_SPEECH_MODEL", "large")
    monkeypatch.setenv("QUORVANE_DEVICE", "tpu")
    monkeypatch.setenv("QUORVANE_CPU_THREADS", "64")
    monkeypatch.setenv("OPENBLAS_NUM_THREADS", "16")
    monkeypatch.setenv("KEPT_AS_IS", "yes")
    started = stand_in({})
    document = inference.transcribe("/media/Café.mp4", "https://youtu.be/é", "Café ☕")
    assert document["title"] == "Café ☕"
    [worker] = started()
    threads = str(acceleration.cpu_threads())
    env = worker["env"]
    assert {name: env.get(name) for name in (
        "QUORVANE_DEVICE", "QUORVANE_CPU_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
        "OPENBLAS_NUM_THREADS", "PYTHONUTF8", "OSTRELLE_SPEECH_MODEL", "OSTRELLE_MODEL_DIR",
        "KEPT_AS_IS", "LOCALAPPDATA", "PATH")} == {
        "QUORVANE_DEVICE": "cpu", "QUORVANE_CPU_THREADS": threads, "OMP_NUM_THREADS": threads,
        "MKL_NUM_THREADS": threads, "OPENBLAS_NUM_THREADS": "1", "PYTHONUTF8": "1",
        "OSTRELLE_SPEECH_MODEL": "small", "OSTRELLE_MODEL_DIR": None, "KEPT_AS_IS": "yes",
        "LOCALAPPDATA": os.environ["LOCALAPPDATA"], "PATH": os.environ["PATH"]}
    assert "QUORVANE_GPU_LIBRARY_DIR" not in env
    assert os.path.realpath(worker["executable"]) == os.path.realpath(sys.executable)
    folder = os.path.dirname(worker["argv"][1])
    assert os.path.dirname(folder) == engine.ROOT
    assert os.path.basename(folder).startswith("speech-")
    assert worker["argv"][1:] == [os.path.join(folder, "request.json"),
                                  os.path.join(folder, "result.json")]
    assert worker["folder_mode"] == "0o700"
    assert worker["request"] == ('{"path": "/media/Caf\\u00e9.mp4", "source": '
                                 '"https://youtu.be/\\u00e9", "title": "Caf\\u00e9 \\u2615", '
                                 '"language": null, "speakers": "auto", "names": []}')
    assert (worker["stdin"], worker["stdout"]) == ("/dev/null", "/dev/null")


def test_the_request_carries_the_chosen_language(stand_in):
    started = stand_in({})
    inference.transcribe("/media/a.wav", "a.wav", "a", language="fr")
    [worker] = started()
    assert json.loads(worker["request"]) == {"path": "/media/a.wav", "source": "a.wav",
                                             "title": "a", "language": "fr",
                                             "speakers": "auto", "names": []}


def test_worker_path_is_this_module():
    assert inference.WORKER == os.path.realpath(inference.__file__)
    assert os.path.isabs(inference.WORKER)


# --- The inference slot between processes -------------------------------------

HOLD = """
import sys
sys.path.insert(0, sys.argv[1])
import engine
engine.SLOT_PORT = int(sys.argv[2])
with engine.inference_slot():
    print("held", flush=True)
    sys.stdin.read()
"""


@pytest.fixture
def other_copy():
    """Another process that holds the slot until it is told to let go."""
    payload = os.path.dirname(engine.__file__)
    holder = subprocess.Popen([sys.executable, "-c", HOLD, payload, str(engine.SLOT_PORT)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "held\n"
    yield holder
    if holder.poll() is None:
        holder.kill()
    holder.wait()


def test_a_second_copy_waits_for_the_slot(stand_in, other_copy):
    started = stand_in({})
    lease = Lease()
    outcome = {}
    worker = threading.Thread(target=lambda: outcome.setdefault(
        "document", inference.transcribe("/media/a.mp4", "s", "t", lease)))
    worker.start()
    wait_until(lambda: WAITING in lease.messages, 30, what="the wait for the slot")
    # Two more tries of the slot, each refused: still waiting, nothing started.
    tried = lease.checks
    wait_until(lambda: lease.checks >= tried + 2, 30, what="two more tries of the slot")
    assert started() == [] and speech_folders() == []
    assert lease.message == WAITING
    other_copy.stdin.close()
    other_copy.wait()
    worker.join(30)
    assert outcome["document"]["attempt"] == "cpu/small"


def test_cancelling_the_wait(stand_in, other_copy):
    started = stand_in({})
    lease = Lease()
    lease.cancel_after = 3
    with pytest.raises(RuntimeError, match=f"^{CANCELLED}$"):
        inference.transcribe("/media/a.mp4", "s", "t", lease)
    assert started() == []
    other_copy.stdin.close()
    other_copy.wait()


def test_slot_is_freed_when_its_holder_dies(real_slot, other_copy):
    assert real_slot == 43872
    other_copy.kill()
    other_copy.wait()
    with engine.inference_slot():
        assert not slot_is_free()
    assert slot_is_free()


# --- The real worker ----------------------------------------------------------

@pytest.mark.slow
def test_real_worker_after_a_failing_gpu_attempt(speech_models, gpu, recordings):
    """The GPU attempt really fails here (no CUDA device), then the CPU
    worker transcribes with the real model."""
    gpu(8000)
    lease = Lease()
    document = inference.transcribe(recordings.libri, "https://youtu.be/é", "Café", lease)
    assert document["model"] == "faster-whisper / small / CPU int8"
    assert document["language"] == "en"
    assert (document["source"], document["title"]) == ("https://youtu.be/é", "Café")
    assert "amiable" in " ".join(s["text"] for s in document["segments"])
    attempts = [step for step in steps(lease) if step.startswith("Transcribing on")]
    assert attempts[0] == "Transcribing on NVIDIA GPU / small"
    assert attempts[1].startswith("Transcribing on CPU (")
    assert speech_folders() == [] and slot_is_free()


@pytest.mark.slow
def test_real_worker_reports_positions_up_to_the_recordings_length(speech_models, recordings):
    """The real worker's position in a 45-second recording reaches the job's
    lease while it transcribes: never backwards, ending at the length."""
    from app import Progress
    lease = Progress()
    seen = []
    finished = threading.Event()

    def sample():
        while not finished.is_set():
            seen.append(lease.snapshot())
            time.sleep(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        document = inference.transcribe(recordings.forty_five, "local", "talk", lease)
    finally:
        finished.set()
        sampler.join()
    seen.append(lease.snapshot())
    attempt = f"Transcribing on CPU ({app_threads(acceleration.cpu_threads())}) / small"
    assert {message for message, amount in seen if amount and amount[2] == "seconds"} == {
        attempt, inference.SPEAKER_STEP}
    # the worker's own chunk sentences stay behind the attempt's sentence
    assert not any(message.startswith("Transcribing from") for message, _ in seen)
    # Transcription, then telling speakers apart: each step's position
    # never goes backwards; the last one ends at the length (the parent
    # samples the worker's file, so the end of the first may pass unseen).
    steps = [message for message, _ in seen]
    assert steps.index(inference.SPEAKER_STEP) > max(i for i, m in enumerate(steps) if m == attempt)
    for step in (attempt, inference.SPEAKER_STEP):
        positions = [amount for message, amount in seen
                     if message == step and amount and amount[2] == "seconds"]
        dones = [done for done, _total, _unit in positions]
        assert dones == sorted(dones)
        assert all(done <= total for done, total, _unit in positions)
    assert positions[-1][:2] == (pytest.approx(45.0, abs=0.1), pytest.approx(45.0, abs=0.1))
    assert len({amount[0] for _, amount in seen
                if amount and amount[2] == "seconds"}) >= 3   # more than a start and an end
    assert document["duration"] == pytest.approx(45.0, abs=0.1)


@pytest.mark.slow
def test_real_worker_error_reaches_the_user(speech_models, tmp_path):
    video = str(tmp_path / "no-sound.mkv")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=5",
                    "-t", "1", "-c:v", "libx264", video], check=True)
    with pytest.raises(RuntimeError) as caught:
        inference.transcribe(video, "s", "t")
    message = str(caught.value)
    assert message.startswith(FAILED)
    assert message.endswith("RuntimeError: No audio track was found in this file.\n")
    assert speech_folders() == [] and slot_is_free()


@pytest.mark.slow
def test_speech_model_download_that_fails_says_so(tmp_path, monkeypatch):
    """Offline, the worker cannot fetch its model: the message tells that
    the download failed and from where, keeps the library's text, and gives
    no advice about memory."""
    monkeypatch.setenv("LOCALAPPDATA", str(tmp_path / "appdata"))  # the worker's: no model
    monkeypatch.setenv("HF_ENDPOINT", "https://127.0.0.1:9")
    with pytest.raises(RuntimeError) as caught:
        inference.transcribe(str(tmp_path / "talk.wav"), "s", "t")
    message = str(caught.value)
    assert message.startswith("The download of the speech model from 127.0.0.1 failed: "), message
    assert len(message) > len("The download of the speech model from 127.0.0.1 failed: ")
    assert "memory" not in message.lower()
    assert speech_folders() == [] and slot_is_free()


HEAVY = ("faster_whisper", "av", "numpy", "yt_dlp", "ctranslate2")
PARENT_SIDE = """
import json, os, sys
sys.path.insert(0, sys.argv[1])
import engine, inference, acceleration
inference.WORKER, engine.SLOT_PORT = sys.argv[2], int(sys.argv[3])
before = sorted(m for m in %r if m in sys.modules)
document = inference.transcribe("/media/a.mp4", "s", "t")
print(json.dumps([before, sorted(m for m in %r if m in sys.modules), document["attempt"]]))
""" % (HEAVY, HEAVY)


def test_the_application_side_loads_no_heavy_library(stand_in, tmp_path):
    started = stand_in({})
    done = subprocess.run([sys.executable, "-c", PARENT_SIDE, os.path.dirname(engine.__file__),
                           inference.WORKER, str(engine.SLOT_PORT)],
                          check=True, capture_output=True, text=True)
    assert json.loads(done.stdout) == [[], [], "cpu/small"]
    assert len(started()) == 1
