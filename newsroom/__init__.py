"""The reference newsroom website that Quorvane Transcriber connects to.

Run it with `scripts/newsroom` (or `python -m newsroom serve`)."""
