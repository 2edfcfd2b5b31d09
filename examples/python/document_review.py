"""A document review workflow: parallel checks, a join, a human review with a deadline.

  submit --+--> check_spelling --+
           +--> check_links    --+--> (channel "findings") --> collect --> review --> decide (finish)
           +--> check_length   --+

- submit fans out to three checks, which run in parallel on the core's node
  threads, and schedules collect.
- The join is a channel: each check publishes its finding on "findings", and
  collect suspends until all three are there. It takes them in one step, as an
  array, without holding a node thread while it waits.
- review shows the findings to a person on the console and suspends until the
  answer comes on the channel "reviews" or the deadline passes (--deadline,
  10 s by default). With --no-reviewer nobody answers and the deadline decides.
- Every step reports progress on the custom stream "progress". The host opens
  the stream before the run, so the console thread can read it from the start.
- With --broken-check one check raises. The run fails with the check's message,
  and the exception from the check, traceback included, is the failure's
  __cause__.

The state handed to a node maps each field to the JSON text of its value, and
an update sets a field to the JSON text of its new value.

Run with PYTHONPATH pointing at the built module (`make demo` does this).
Exits non-zero when the run fails or its final state is not the expected one.
"""
import argparse
import json
import re
import sys
import threading
import traceback

from flowloom_tarn_core import PyTarnEngine

DOCUMENT = {
    "title": "Release notes 2.4",
    "text": "The new scheduler is faster. See https://example.org/notes for details. "
            "Teh upgrade keeps every saved workflow working.",
}
CHECKS = ("check_spelling", "check_links", "check_length")
KNOWN_MISSPELLINGS = {"teh": "the", "recieve": "receive", "seperate": "separate"}
MAX_WORDS = 200
# The events sent before review suspends: submit, three checks, collect, review.
EVENTS_BEFORE_REVIEW = 6


def field(state, name):
    """The value of a state field (None when the field is not set)."""
    text = state.get(name)
    return None if text is None else json.loads(text)


def fields(**values):
    """An update: each field set to the JSON text of its value."""
    return {name: json.dumps(value) for name, value in values.items()}


def resume_event(arg):
    """The event that ended this node's wait, or None on the node's first call."""
    return arg.get("__fl_resume_event__") if isinstance(arg, dict) else None


def words(text):
    return re.findall(r"[A-Za-z']+", text)


class ReviewWorkflow:
    """The node callback of one review run.

    Thread safety: the engine calls this object on its node threads, several
    nodes at once, each call holding the interpreter lock. It keeps no state
    across calls: what a step needs travels in the run's state, a send's
    argument or a channel.
    """

    def __init__(self, engine, deadline_seconds, broken_check):
        self.engine = engine
        self.deadline_seconds = deadline_seconds
        self.broken_check = broken_check
        self.nodes = {"submit": self.submit, "collect": self.collect,
                      "review": self.review, "decide": self.decide}
        self.nodes.update({name: self.check for name in CHECKS})

    def __call__(self, node, arg, state):
        return self.nodes[node](node, arg, state)

    def report(self, **event):
        self.engine.send_custom_stream_event_obj("progress", event)

    def submit(self, node, arg, state):
        self.report(step=node, title=field(state, "title"), checks=len(CHECKS))
        return {"update": fields(status="checking"),
                "sends": [{"node": check} for check in CHECKS] + [{"node": "collect"}]}

    def check(self, node, arg, state):
        if node == self.broken_check:
            raise RuntimeError(f"{node} could not read the document")
        text = field(state, "text")
        if node == "check_spelling":
            problems = [f"{word} -> {KNOWN_MISSPELLINGS[word.lower()]}"
                        for word in words(text) if word.lower() in KNOWN_MISSPELLINGS]
        elif node == "check_links":
            problems = [f"insecure link {url}" for url in re.findall(r"http://\S+", text)]
        else:
            problems = [f"{len(words(text))} words, over {MAX_WORDS}"] if len(words(text)) > MAX_WORDS else []
        self.report(step=node, problems=len(problems))
        self.engine.publish_obj("findings", {"check": node, "problems": problems})
        return {"sends": []}

    def collect(self, node, arg, state):
        event = resume_event(arg)
        if event is None:
            return {"suspend": {"kind": "condition", "condition": {
                "kind": "channel", "channel": "findings", "min": len(CHECKS)}}}
        findings = sorted(event["value"], key=lambda finding: finding["check"])  # one per check
        problems = [problem for finding in findings for problem in finding["problems"]]
        self.report(step=node, problems=len(problems))
        return {"update": fields(problems=problems, status="in review"), "sends": [{"node": "review"}]}

    def review(self, node, arg, state):
        event = resume_event(arg)
        if event is None:
            self.report(step=node, title=field(state, "title"), problems=field(state, "problems"),
                        deadline_seconds=self.deadline_seconds)
            return {"suspend": {"kind": "any_of", "any_of": {"conditions": [
                {"kind": "channel", "channel": "reviews", "min": 1},
                {"kind": "timer", "seconds": self.deadline_seconds}]}}}
        if event["condition"] == "channel":
            verdict = event["value"]
        else:
            verdict = {"approved": False, "reviewer": None,
                       "comment": f"no review within {event['seconds']} s"}
        return {"update": fields(review=verdict), "sends": [{"node": "decide", "arg": verdict}]}

    def decide(self, node, verdict, state):
        if verdict["reviewer"] is None:
            status = "expired"
        else:
            status = "published" if verdict["approved"] else "returned"
        return {"update": fields(status=status), "sends": []}


def console(engine, reviewer, printed):
    """The person at the console: prints progress and answers the review.

    Reads the stream until it closes, which the end of the run does. Events
    the run sends after its last receive would be dropped; this workflow sends
    none after review suspends.
    """
    while (event := engine.receive_stream_obj("progress")) is not None:
        print(f"progress: {json.dumps(event)}", flush=True)
        printed.append(event)
        if event["step"] == "review" and reviewer:
            approved = not event["problems"]
            comment = "looks good" if approved else f"please fix: {'; '.join(event['problems'])}"
            print(f"{reviewer}: {'approve' if approved else 'return'} ({comment})", flush=True)
            engine.publish_obj("reviews", {"approved": approved, "reviewer": reviewer, "comment": comment})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--deadline", type=float, default=10.0, metavar="SECONDS",
                        help="how long review waits for an answer (default: 10)")
    parser.add_argument("--no-reviewer", action="store_true", help="nobody answers: the deadline decides")
    parser.add_argument("--broken-check", choices=CHECKS, help="make this check raise")
    options = parser.parse_args()

    engine = PyTarnEngine()
    for channel in ("findings", "reviews"):
        engine.add_async_channel(channel)
    engine.add_custom_output_stream("progress")
    engine.start_stream("custom")  # open before the reader starts; the run keeps it
    printed = []
    reader = threading.Thread(target=console, name="console",
                              args=(engine, None if options.no_reviewer else "reviewer", printed))
    reader.start()

    workflow = ReviewWorkflow(engine, options.deadline, options.broken_check)
    try:
        final = engine.run_graph_py("submit", "decide", DOCUMENT, workflow, stream_mode=None)
    except ValueError as error:  # every failure of a run, a node's included
        print(f"run failed: {error}", file=sys.stderr)
        if error.__cause__ is not None:  # the callback's own exception
            traceback.print_exception(error.__cause__, file=sys.stderr)
        return 1
    finally:
        reader.join()  # ends by itself: the end of the run closed the stream

    values = {name: json.loads(text) for name, text in final.items()}
    print(f"final state: {json.dumps(values, indent=2)}")
    expected = "expired" if options.no_reviewer else "returned"  # the document has a typo
    ok = values.get("status") == expected and values.get("problems") == ["Teh -> the"]
    if not options.no_reviewer:
        # The console answered after reading review's event, so it read every earlier one.
        ok = ok and len(printed) == EVENTS_BEFORE_REVIEW
    if not ok:
        print("unexpected final state", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
