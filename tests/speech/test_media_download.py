"""Media intake: the link rule, the downloader's filter, and real yt-dlp
runs through its generic extractor against a loopback HTTPS server."""

import os
import time
import uuid

import pytest

import engine
from speech_support import CANCELLED, Lease, run

UNSUPPORTED = "Unsupported video link. Choose an authorized local file instead."


@pytest.mark.parametrize("link, accepted", [
    ("https://www.youtube.com/watch?v=abc", True),
    ("https://youtube.com/watch?v=abc", True),
    ("https://m.youtube.com/watch?v=abc", True),
    ("https://youtu.be/abc", True),
    ("https://www.twitch.tv/videos/1", True),
    ("https://kick.com/someone/videos/1", True),
    ("https://rumble.com/v1-x.html", True),
    ("https://vimeo.com/1", True),
    ("https://player.vimeo.com/video/1", True),
    ("https://x.com/a/status/1", True),
    ("https://twitter.com/a/status/1", True),
    ("https://www.tiktok.com/@a/video/1", True),
    ("https://www.instagram.com/reel/1/", True),
    ("https://www.facebook.com/watch/?v=1", True),
    ("https://a.b.c.facebook.com/v", True),
    ("HTTPS://WWW.YOUTUBE.COM/watch?v=abc", True),
    ("https://user:pass@www.youtube.com:443/watch?v=abc", True),
    ("http://www.youtube.com/watch?v=abc", False),
    ("ftp://youtube.com/x", False),
    ("https://notyoutube.com/watch?v=abc", False),
    ("https://youtube.com.evil.example/watch", False),
    ("https://youtube.co/watch", False),
    ("https://evil.example/?u=https://youtube.com/", False),
    ("https://evil.example#youtube.com", False),
    ("https://youtube.com@evil.example/", False),
    ("https://dailymotion.com/video/x", False),
    ("youtube.com/watch?v=abc", False),
    ("/home/user/video.mp4", False),
    ("https://[::1/", False),
    ("", False),
])
def test_link_rule(link, accepted):
    assert engine.is_supported_link(link) is accepted


@pytest.mark.parametrize("link", ["http://www.youtube.com/watch?v=abc", "https://example.com/v.mp4"])
def test_unsupported_link_fails_before_anything_is_created(link):
    jobid = uuid.uuid4().hex
    with pytest.raises(ValueError) as caught:
        engine.download_media(link, jobid, Lease())
    assert str(caught.value) == UNSUPPORTED
    assert not os.path.exists(os.path.join(engine.MEDIA, jobid))


LIVE = "Live broadcasts are not supported until the recording ends."
LONG = "Split recordings longer than 24 hours into smaller files."
LARGE = "Video exceeds the 20 GB download limit. Use a smaller authorized local copy."


@pytest.mark.parametrize("info, reason", [
    ({}, None),
    ({"is_live": True, "duration": 90000, "filesize": 1 << 40}, LIVE),
    ({"is_live": False, "duration": 86400, "filesize": 21474836480}, None),
    ({"duration": 86400.5}, LONG),
    ({"duration": None, "filesize": 21474836481}, LARGE),
    ({"filesize_approx": 21474836481}, LARGE),
    ({"filesize": 100, "filesize_approx": 21474836481}, None),
    ({"filesize": None, "filesize_approx": None}, None),
])
def test_filter(info, reason):
    assert engine.available(info) == reason
    assert engine.available(info, incomplete=True) == reason


# --- Real downloads -----------------------------------------------------------

@pytest.fixture(scope="session")
def clip(recordings):
    path = str(recordings.folder / "clip.webm")
    if not os.path.exists(path):
        run("ffmpeg", "-v", "error", "-i", recordings.libri, "-c:a", "libopus", path)
    with open(path, "rb") as f:
        return f.read()


def page(name, media_url, extra=""):
    """A web page describing one recording the way many sites do (JSON-LD)."""
    return ('<html><head><title>page</title><script type="application/ld+json">'
            '{"@context": "https://schema.org", "@type": "VideoObject", "name": "%s", '
            '"contentUrl": "%s", %s "uploadDate": "2020-01-01", "description": "d"}'
            '</script></head><body></body></html>' % (name, media_url, extra)).encode()


@pytest.fixture
def platform(https_server, test_ca, clip, monkeypatch):
    """A loopback "platform" at https://localhost:PORT that yt-dlp trusts and
    the link rule accepts."""
    import certifi
    monkeypatch.setattr(certifi, "where", lambda: test_ca.ca_file)
    monkeypatch.setattr(engine, "SERVICE_DOMAINS", engine.SERVICE_DOMAINS + ("localhost",))
    for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"):
        monkeypatch.delenv(name, raising=False)

    def media(request, handler):
        return 200, {"Content-Type": "video/webm", "Content-Length": str(len(clip))}, clip

    server = https_server({"/clip.webm": media})
    server.link = lambda path: f"https://localhost:{server.port}{path}"
    return server


def test_download_of_a_direct_media_link(platform, clip):
    jobid = uuid.uuid4().hex
    lease = Lease()
    path, title = engine.download_media(platform.link("/clip.webm"), jobid, lease)
    assert path == os.path.join(os.path.realpath(engine.MEDIA), jobid, "audio.webm")
    assert os.path.isabs(path)
    with open(path, "rb") as f:
        assert f.read() == clip
    assert title == "clip"
    assert "Downloading video audio" in lease.messages
    assert lease.checks >= 1
    # the bytes so far of the file's size, rising to the whole
    done = [amount[0] for amount in lease.amounts]
    assert done == sorted(done) and done[-1] == len(clip)
    assert {amount[1:] for amount in lease.amounts} == {(len(clip), "bytes")}


def test_title_is_cut_to_200_characters(platform):
    name = "T" * 150 + " " + "é" * 100
    platform.routes["/long-title"] = lambda request, handler: (
        200, {"Content-Type": "text/html; charset=utf-8"}, page(name, platform.link("/clip.webm")))
    _, title = engine.download_media(platform.link("/long-title"), uuid.uuid4().hex, Lease())
    assert title == name[:200]


def test_a_recording_refused_by_the_filter_writes_no_file(platform):
    platform.routes["/day-long"] = lambda request, handler: (
        200, {"Content-Type": "text/html"},
        page("Day long", platform.link("/clip.webm"), '"duration": "PT24H0M1S",'))
    jobid = uuid.uuid4().hex
    with pytest.raises(RuntimeError) as caught:
        engine.download_media(platform.link("/day-long"), jobid, Lease())
    assert str(caught.value) == engine.PLATFORM_FAILED
    assert caught.value.__cause__ is not None
    assert os.listdir(os.path.join(engine.MEDIA, jobid)) == []


def test_a_missing_page_is_the_platform_message(platform):
    with pytest.raises(RuntimeError) as caught:
        engine.download_media(platform.link("/gone"), uuid.uuid4().hex, Lease())
    assert str(caught.value) == engine.PLATFORM_FAILED


class CancelWhileDownloading(Lease):
    """Asks to stop as soon as the download reports progress."""

    @Lease.message.setter
    def message(self, text):
        self.messages.append(text)
        if text == "Downloading video audio":
            self.cancelled.set()


def test_cancel_in_the_middle_of_the_download(platform):
    size = 8 << 20
    sent = []

    def slow(request, handler):
        def body():
            for _ in range(size // 65536):
                sent.append(65536)
                time.sleep(0.01)
                yield b"\0" * 65536
        return 200, {"Content-Type": "video/webm", "Content-Length": str(size)}, body()

    platform.routes["/slow.webm"] = slow
    jobid = uuid.uuid4().hex
    lease = CancelWhileDownloading()
    with pytest.raises(RuntimeError) as caught:
        engine.download_media(platform.link("/slow.webm"), jobid, lease)
    assert str(caught.value) == CANCELLED
    assert not os.path.exists(os.path.join(engine.MEDIA, jobid, "audio.webm"))
    assert sum(sent) < size
