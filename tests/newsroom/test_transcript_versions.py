"""A transcript corrected after it was sent: the app posts the correction to
the same submission, the newsroom keeps every version, shows the changed
passages side by side to reviewers and gives the versions through its API."""

import copy
import importlib
import json
import os

import pytest

from newsroom_helpers import SCREENSHOTS, SUBMISSION, fingerprint, make_submission, new_token
from test_news_upload import app, connect_and_find_link, roster_creator  # noqa: F401 (fixture)

desktop = importlib.import_module("app")
JOB = "2e" * 16


def versions(client, token, job_id):
    return client.request("GET", f"/api/v1/submissions/{job_id}/versions",
                          headers={"Authorization": "Bearer " + token})


def post_correction(client, token, job_id, body):
    return client.request("POST", f"/api/v1/submissions/{job_id}/corrections",
                          json.dumps(body, ensure_ascii=False).encode(),
                          {"Authorization": "Bearer " + token,
                           "Content-Type": "application/json"})


def test_correction_after_sending_reaches_the_same_submission(app, newsroom, editor, client,  # noqa: F811
                                                             tmp_path, browser):
    _, device_print, token = connect_and_find_link(app, newsroom)
    editor.approve(device_print)
    output = str(tmp_path / "transcripts")
    transcript = copy.deepcopy(SUBMISSION["transcript"])
    for segment, speaker in zip(transcript["segments"], ("Speaker 1", "Speaker 1", "Speaker 2")):
        segment["speaker"] = speaker
    transcript["speakers"] = 2
    creator = roster_creator(app)
    desktop.save_result(transcript, JOB, creator, output=output)
    app.enqueue(transcript, JOB, creator)
    assert app.flush() == "1 draft(s) sent for administrator review."

    with pytest.raises(RuntimeError, match="has not been sent yet"):
        app.send_correction(transcript, "3f" * 16)
    desktop.apply_corrections(
        JOB, segments={1: "Two members said the detour would hurt the Saturday market traders."},
        speakers={"Speaker 2": "Ana Ruiz"}, output=output)
    assert desktop.send_correction(JOB, output=output) == "The correction was sent to the newsroom."
    assert desktop.send_correction(JOB, output=output) == (
        "The newsroom has this corrected transcript already.")

    answer = versions(client, token, JOB)
    assert answer.status == 200
    kept = answer.json()
    assert [(v["version"], v["kind"]) for v in kept["versions"]] == [(1, "submitted"),
                                                                     (2, "correction")]
    first, latest = (v["transcript"] for v in kept["versions"])
    assert first["segments"][1]["text"] == SUBMISSION["transcript"]["segments"][1]["text"]
    assert latest["segments"][1]["machineText"] == first["segments"][1]["text"]
    assert latest["speakerNames"] == {"Speaker 2": "Ana Ruiz"}
    assert latest["source"] == "local recording" and "creator" not in latest
    # Still one submission, its story unchanged.
    rows = newsroom.sql("SELECT id, content FROM submissions WHERE client_id = ?", JOB)
    assert len(rows) == 1 and kept["id"] == rows[0][0]
    assert json.loads(rows[0][1])["transcript"] == first

    seen = browser("corrections", base=newsroom.url, id=kept["id"],
                   screenshot=os.path.join(SCREENSHOTS, "newsroom-corrected.png"))
    assert seen["note"] == "Corrected by the reporter after submission"
    assert seen["rows"] == [{
        "before": "Two members said the detour would hurt the market traders.",
        "after": "Two members said the detour would hurt the Saturday market traders."}]
    assert "Speaker 2 = Ana Ruiz" in seen["names"]


@pytest.mark.parametrize("body, job_id, status, error", [
    ({"transcript": SUBMISSION["transcript"]}, None, 400, "clientId is missing."),
    ({"clientId": None, "transcript": SUBMISSION["transcript"], "article": {}}, None, 400,
     "article is not a member of a correction."),
    ({"clientId": "f" * 32, "transcript": SUBMISSION["transcript"]}, None, 400,
     "clientId must be the one in the correction's address."),
    ({"clientId": None, "transcript": dict(SUBMISSION["transcript"], segments=[])}, None, 400,
     "transcript.segments must not be empty."),
    ({"clientId": None, "transcript": SUBMISSION["transcript"]}, "a" * 32, 404,
     "This device sent no submission with that clientId."),
    ({"clientId": None, "transcript": SUBMISSION["transcript"]}, "NOT-AN-ID", 404,
     "This device sent no submission with that clientId."),
])
def test_refused_corrections_keep_no_version(client, device, newsroom, body, job_id, status,
                                             error):
    submission = make_submission()
    assert client.api(device, submission).status == 201
    job_id = job_id or submission["clientId"]
    if body.get("clientId", "") is None:
        body = dict(body, clientId=job_id)
    answer = post_correction(client, device, job_id, body)
    assert (answer.status, answer.json()) == (status, {"error": error})
    assert len(versions(client, device, submission["clientId"]).json()["versions"]) == 1


def test_another_device_can_neither_correct_nor_read_a_submission(client, device, editor):
    submission = make_submission()
    assert client.api(device, submission).status == 201
    other = new_token()
    editor.approve(fingerprint(other))
    body = {"clientId": submission["clientId"], "transcript": submission["transcript"]}
    assert post_correction(client, other, submission["clientId"], body).status == 404
    assert versions(client, other, submission["clientId"]).status == 404
    assert post_correction(client, new_token(), submission["clientId"], body).status == 403
