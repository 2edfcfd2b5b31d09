"""python -m flowloom: exit statuses, where the store comes from, passwords
kept out of every output, JSON and table output, paging, purge's guard and
the time values it accepts. The engine is a fake with the engine's methods."""
import io
import json
import os
import re
import time
import unittest
from types import SimpleNamespace

from flowloom import RunError
from flowloom._cli import main
from flowloom._cli_args import parse_time
from flowloom._cli_format import duration
from flowloom._cli_redact import Redactor, redact_url

SECRET = "s3cr3t-pw"
URL = f"postgresql://ops:{SECRET}@db.internal:5432/flows"
OTHER_URL = "postgresql://ops:other-pw@db.other/flows"

# 2026-12-14 09:00:00 in the zone the tests pin (UTC-5).
NINE = 1797256800.0
ENDED = ("finished", "failed", "cancelled")


def setUpModule():
    global _saved_tz
    _saved_tz = os.environ.get("TZ")
    os.environ["TZ"] = "EST5"  # fixed, and not UTC: naive times must be taken as local
    time.tzset()


def tearDownModule():
    if _saved_tz is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = _saved_tz
    time.tzset()


def record(id, status="finished", **fields):
    values = dict(id=id, status=status, steps=3, state={}, result=None, error=None, owner=None,
                  lease_left=None, created=NINE, updated=NINE + 1.4, ended=NINE + 1.4, version="v2",
                  lease_until=None, waiting_on=[], failed_node=None, error_code=None, traceback=None)
    values.update(fields)
    return SimpleNamespace(**values)


def entry(seq, node, outcome="completed", **fields):
    values = dict(seq=seq, node=node, execution=1, attempt=1, started=NINE + seq, ended=NINE + seq + 0.012,
                  outcome=outcome, fields=["total"], error_code=None, error=None, engine="pid 7 on host-a")
    values.update(fields)
    return SimpleNamespace(**values)


class FakeEngine:
    """The engine's operator methods over lists; `refuse` maps a method name
    to the exception it raises."""

    def __init__(self, records=(), history=(), channels=(), refuse=None, removed=3):
        self.records = list(records)
        self.entries = list(history)
        self.channel_list = list(channels)
        self.refuse = refuse or {}
        self.removed = removed
        self.calls = []

    def _call(self, name, **arguments):
        self.calls.append((name, arguments))
        if name in self.refuse:
            raise self.refuse[name]

    def runs(self, status=None, since=None, until=None, version=None, limit=100, after=None):
        self._call("runs", status=status, since=since, until=until, version=version, limit=limit, after=after)
        ids = [r.id for r in self.records]
        start = ids.index(after) + 1 if after in ids else 0 if after is None else len(ids)
        return self.records[start:start + limit]

    def run_record(self, id):
        self._call("run_record", id=id)
        for r in self.records:
            if r.id == id:
                return r
        raise ValueError(f"no run {id!r} in the store {URL}")

    def history(self, id):
        self._call("history", id=id)
        return self.entries

    def cancel(self, id):
        self._call("cancel", id=id)
        return "cancelled"

    def retry(self, id):
        self._call("retry", id=id)

    def purge(self, status=ENDED, ended_before=None):
        self._call("purge", status=status, ended_before=ended_before)
        return self.removed

    def channels(self):
        self._call("channels")
        return self.channel_list


class Tty(io.StringIO):
    def isatty(self):
        return True


def run_cli(*argv, engine=None, environ=None, open_error=None, out=None):
    """(exit status, stdout, stderr, urls opened) of main(argv)."""
    engine = FakeEngine() if engine is None else engine
    opened = []

    def open_engine(url):
        opened.append(url)
        if open_error is not None:
            raise open_error
        return engine

    out = io.StringIO() if out is None else out
    err = io.StringIO()
    status = main(list(argv), open_engine=open_engine, out=out, err=err, environ=environ or {})
    return status, out.getvalue(), err.getvalue(), opened


class ExitStatusTest(unittest.TestCase):
    # (name, argv after the store, engine, open error, exit status, JSON error code)
    CASES = [
        ("done", ["runs"], FakeEngine([record("r1")]), None, 0, None),
        ("run ended", ["cancel", "r1"],
         FakeEngine(refuse={"cancel": RunError(f"run r1 has ended (store {URL})", "run_ended")}), None, 1,
         "run_ended"),
        ("run held", ["retry", "r1"], FakeEngine(refuse={"retry": RunError("held by pid 4", "run_held")}),
         None, 1, "run_held"),
        ("unknown run", ["show", "nope"], FakeEngine(), None, 1, "invalid_request"),
        ("engine refuses", ["purge", "--all"],
         FakeEngine(refuse={"purge": ValueError(f"{URL} password={SECRET} is read-only")}), None, 1,
         "invalid_request"),
        ("engine fails otherwise", ["channels"],
         FakeEngine(refuse={"channels": RuntimeError(f"lost {URL}")}), None, 1, "failed"),
        ("bad option value", ["runs", "--limit", "0"], FakeEngine(), None, 2, "usage"),
        ("unknown command", ["frobnicate"], FakeEngine(), None, 2, "usage"),
        ("store echoed by argparse", ["runs", OTHER_URL], FakeEngine(), None, 2, "usage"),
        ("store cannot be opened", ["channels"], None,
         ValueError(f"cannot open {URL}: authentication failed for 'ops' with '{SECRET}'"), 3,
         "store_unavailable"),
        ("store unreachable", ["runs"], None, OSError(f"{URL}: no route to host"), 3, "store_unavailable"),
    ]

    def test_exit_status_error_report_and_no_password_anywhere(self):
        for name, argv, engine, open_error, expected, code in self.CASES:
            for as_json in (False, True):
                with self.subTest(name, json=as_json):
                    args = ["--store", URL, *argv] + (["--json"] if as_json else [])
                    status, out, err, _ = run_cli(*args, engine=engine, open_error=open_error)
                    self.assertEqual(status, expected)
                    self.assertNotIn(SECRET, out + err)
                    self.assertNotIn("other-pw", out + err)
                    if as_json:
                        document = json.loads(out)
                        self.assertIs(document["ok"], expected == 0)
                        if code is not None:
                            self.assertEqual(document["code"], code)
                            self.assertTrue(document["error"])
                    elif expected != 0:
                        self.assertEqual(out, "")
                        self.assertIn("error: ", err)

    def test_engine_messages_keep_all_but_the_password(self):
        engine = FakeEngine(refuse={"cancel": RunError(f"run r1 has ended (store {URL})", "run_ended")})
        _, _, err, _ = run_cli("--store", URL, "cancel", "r1", engine=engine)
        self.assertEqual(err, "error: run r1 has ended (store postgresql://ops:***@db.internal:5432/flows)\n")

    def test_json_stays_valid_and_masked_whatever_the_password(self):
        cases = [
            ("password like a JSON word", "postgresql://ops:true@db/flows", "true", {}),
            ("password JSON escapes", "postgresql://ops:pa%22s%5Cs@db/flows", 'pa"s\\s',
             {"channels": RuntimeError('login as ops with pa"s\\s refused')}),
        ]
        for name, url, secret, refuse in cases:
            with self.subTest(name):
                status, out, _, _ = run_cli("--store", url, "channels", "--json", engine=FakeEngine(refuse=refuse))
                document = json.loads(out)
                self.assertIs(document["ok"], status == 0)
                if refuse:
                    self.assertEqual(document["error"], "RuntimeError: login as ops with *** refused")

    def test_missing_store_is_a_usage_error_and_opens_nothing(self):
        for as_json in (False, True):
            with self.subTest(json=as_json):
                status, out, err, opened = run_cli("runs", *(["--json"] if as_json else []))
                self.assertEqual((status, opened), (2, []))
                self.assertIn("FLOWLOOM_STORE", out + err)


class StoreSourceTest(unittest.TestCase):
    def test_flag_wins_over_the_environment(self):
        cases = [
            ("environment only", ["runs"], {"FLOWLOOM_STORE": URL}, URL),
            ("flag only", ["--store", URL, "runs"], {}, URL),
            ("flag wins", ["--store", OTHER_URL, "runs"], {"FLOWLOOM_STORE": URL}, OTHER_URL),
            ("flag after the command", ["runs", "--store", OTHER_URL], {"FLOWLOOM_STORE": URL}, OTHER_URL),
        ]
        for name, argv, environ, expected in cases:
            with self.subTest(name):
                status, _, _, opened = run_cli(*argv, environ=environ)
                self.assertEqual((status, opened), (0, [expected]))


class RedactTest(unittest.TestCase):
    def test_redact_url(self):
        cases = [
            (URL, "postgresql://ops:***@db.internal:5432/flows"),
            (f"postgres://ops:{SECRET}@db/flows?sslmode=require", "postgres://ops:***@db/flows?sslmode=require"),
            (f"postgresql://db/flows?user=ops&password={SECRET}&sslmode=require",
             "postgresql://db/flows?user=ops&password=***&sslmode=require"),
            (f"host=db password='{SECRET} x' dbname=flows", "host=db password=*** dbname=flows"),
            (f'cannot open "{URL}": refused', 'cannot open "postgresql://ops:***@db.internal:5432/flows": refused'),
            ("postgresql://ops:p@ss@db/flows", "postgresql://ops:***@db/flows"),
            ("postgresql://:pw@db/flows", "postgresql://:***@db/flows"),
            ("postgresql://ops@db.internal:5432/flows", "postgresql://ops@db.internal:5432/flows"),
            ("postgresql://db.internal:5432/flows", "postgresql://db.internal:5432/flows"),
            ("sqlite:///var/lib/flows.db", "sqlite:///var/lib/flows.db"),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(redact_url(text), expected)

    def test_a_store_password_is_masked_on_its_own_too(self):
        redactor = Redactor("postgresql://ops:s3cr%40t-pw@db/flows")
        self.assertEqual(redactor.text("login with s3cr@t-pw or s3cr%40t-pw failed"),
                         "login with *** or *** failed")
        # JSON values are masked string by string: the document stays valid.
        self.assertEqual(redactor.value({"s3cr@t-pw": ["x s3cr@t-pw", 1, None]}), {"***": ["x ***", 1, None]})


def failed_run():
    return record("r-failed", "failed", error="charge declined\nby the bank " + "x" * 200,
                  error_code="node_failed", failed_node="charge", state={"cart": {"total": 12}},
                  traceback="Traceback (most recent call last):\n  File \"shop.py\", line 9\nKeyError: 'card'\n")


def waiting_run():
    return record("r-waiting", "waiting", ended=None, owner="pid 4242 on host-a", lease_until=NINE + 30,
                  lease_left=12.5, state={"order": 17}, version="",
                  waiting_on=[{"node": "approve", "channels": ["approvals", "vetoes"], "due": NINE + 3600}])


class JsonOutputTest(unittest.TestCase):
    def json_of(self, *argv, engine):
        status, out, _, _ = run_cli("--store", URL, *argv, "--json", engine=engine, out=Tty())
        self.assertEqual(status, 0)
        return json.loads(out)

    def test_records_carry_every_field_uncut(self):
        run = failed_run()
        document = self.json_of("runs", engine=FakeEngine([run, waiting_run()]))
        self.assertEqual(document["runs"][0], vars(run))
        self.assertEqual(document["runs"][1]["waiting_on"], waiting_run().waiting_on)
        self.assertEqual(self.json_of("show", "r-failed", engine=FakeEngine([run]))["run"], vars(run))

    def test_each_command_document(self):
        entries = [entry(2, "b"), entry(1, "a", "failed", error_code="node_failed", error="boom")]
        channels = [{"name": "approvals", "queued": 2, "waiting_runs": 1}]
        cases = [
            (["history", "r1"], "history", [vars(e) for e in entries]),
            (["channels"], "channels", channels),
            (["purge", "--all"], "removed", 3),
            (["cancel", "r1"], "action", "cancel"),
            (["retry", "r1"], "action", "retry"),
        ]
        for argv, key, expected in cases:
            with self.subTest(argv[0]):
                document = self.json_of(*argv, engine=FakeEngine(history=entries, channels=channels))
                self.assertIs(document["ok"], True)
                self.assertEqual(document[key], expected)


class TableTest(unittest.TestCase):
    def lines_of(self, *argv, engine, out=None, columns=80):
        status, text, _, _ = run_cli("--store", URL, *argv, engine=engine, out=out,
                                     environ={"COLUMNS": str(columns)})
        self.assertEqual(status, 0)
        return text.splitlines()

    def test_runs_table_has_a_header_and_one_aligned_line_per_run(self):
        runs = [failed_run(), waiting_run(), record("r-done", ended=NINE + 0.012)]
        lines = self.lines_of("runs", engine=FakeEngine(runs))
        header = lines[0]
        self.assertEqual(header.split(), ["ID", "STATUS", "VERSION", "CREATED", "TOOK", "STEPS", "ERROR"])
        self.assertEqual(len(lines), 1 + len(runs))
        for line, run in zip(lines[1:], runs):
            self.assertTrue(line.startswith(run.id + " "))
            self.assertTrue(line[header.index("STATUS"):].startswith(run.status + " "))
            self.assertTrue(line[header.index("CREATED"):].startswith("2026-12-14 09:00:00 "))
        self.assertIn("1.4 s", lines[1])
        self.assertIn("12 ms", lines[3])
        self.assertIn("node_failed: charge declined by the bank", lines[1])

    def test_long_values_are_cut_on_a_terminal_only(self):
        long_error = "charge declined\nby the bank " + "x" * 200
        cases = [
            ("runs", ["runs"], FakeEngine([failed_run()]), "r-failed"),
            ("history", ["history", "r1"], FakeEngine(history=[entry(1, "charge", "failed", error=long_error)]),
             "charge"),
        ]
        for name, argv, engine, kept in cases:
            with self.subTest(name):
                on_tty = self.lines_of(*argv, engine=engine, out=Tty(), columns=100)
                self.assertTrue(all(len(line) <= 100 for line in on_tty), on_tty)
                # The free text at the end gives way; what names the row does not.
                self.assertTrue(on_tty[1].endswith("…"))
                self.assertIn(f" {kept} ", f" {on_tty[1]} ")
                self.assertIn("pid 7 on host-a" if name == "history" else "2026-12-14 09:00:00", on_tty[1])
                piped = self.lines_of(*argv, engine=engine, columns=100)
                self.assertEqual(len(piped), 2)
                self.assertTrue(piped[1].endswith("x" * 200))

    def test_history_keeps_the_engine_order(self):
        entries = [entry(1, "start"), entry(2, "charge", "failed", attempt=2, error_code="node_failed",
                                             error="declined"), entry(3, "charge", "retried")]
        lines = self.lines_of("history", "r1", engine=FakeEngine(history=entries))
        self.assertEqual(lines[0].split()[:6], ["SEQ", "STARTED", "NODE", "EXEC", "ATTEMPT", "OUTCOME"])
        self.assertEqual([line.split()[0] for line in lines[1:]], ["1", "2", "3"])
        self.assertIn("node_failed: declined", lines[2])
        self.assertIn("12 ms", lines[1])

    def test_show_gives_what_an_operator_needs(self):
        text = "\n".join(self.lines_of("show", "r-failed", engine=FakeEngine([failed_run()])))
        for expected in ("status       failed", "error        node_failed: charge declined", "failed node  charge",
                         "traceback:\n  Traceback (most recent call last):", "  KeyError: 'card'",
                         'state:\n  {\n    "cart": {\n      "total": 12', "ended        2026-12-14 09:00:01 (took 1.4 s)"):
            self.assertIn(expected, text)
        text = "\n".join(self.lines_of("show", "r-waiting", engine=FakeEngine([waiting_run()])))
        self.assertRegex(text, r"\nowner +pid 4242 on host-a, lease until 2026-12-14 09:00:30 \(12.5 s left\)\n")
        self.assertIn("waiting on:\n  NODE     CHANNELS           SIGNALS  DUE\n"
                      "  approve  approvals, vetoes  -        2026-12-14 10:00:00", text)
        self.assertNotIn("version", text)

    def test_channels_table(self):
        channels = [{"name": "approvals", "queued": 2, "waiting_runs": 10}, {"name": "c", "queued": 0,
                                                                              "waiting_runs": 0}]
        lines = self.lines_of("channels", engine=FakeEngine(channels=channels))
        self.assertEqual(lines, ["CHANNEL    QUEUED  WAITING RUNS", "approvals       2            10",
                                 "c               0             0"])

    def test_durations(self):
        for seconds, expected in ((0.012, "12 ms"), (0.0004, "0 ms"), (1.44, "1.4 s"), (90, "1.5 min"),
                                  (7200, "2.0 h"), (3 * 86400, "3.0 d"), (None, "-")):
            with self.subTest(seconds):
                self.assertEqual(duration(seconds), expected)


class PagingTest(unittest.TestCase):
    def test_a_full_page_hints_at_the_next(self):
        engine = FakeEngine([record("r3"), record("r2"), record("r1")])
        status, out, err, _ = run_cli("--store", URL, "runs", "--limit", "2", engine=engine)
        self.assertEqual(status, 0)
        self.assertEqual(len(out.splitlines()), 3)
        self.assertIn("--after r2", err)
        status, out, err, _ = run_cli("--store", URL, "runs", "--limit", "2", "--after", "r2", engine=engine)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([line.split()[0] for line in out.splitlines()], ["ID", "r1"])
        self.assertEqual(engine.calls[-1][1]["after"], "r2")

    def test_json_names_the_next_page(self):
        engine = FakeEngine([record("r3"), record("r2"), record("r1")])
        for limit, expected in (("2", "r2"), ("3", "r1"), ("5", None)):
            with self.subTest(limit=limit):
                _, out, _, _ = run_cli("--store", URL, "runs", "--limit", limit, "--json", engine=engine)
                self.assertEqual(json.loads(out)["next_after"], expected)


class FiltersTest(unittest.TestCase):
    def test_runs_filters_reach_the_engine(self):
        engine = FakeEngine()
        before = time.time()
        status, _, _, _ = run_cli("--store", URL, "runs", "--status", "failed,cancelled", "--status", "waiting",
                                  "--since", "2h", "--until", "2099-01-01", "--version", "v2",
                                  "--after", "r9", engine=engine)
        self.assertEqual(status, 0)
        arguments = engine.calls[0][1]
        self.assertEqual(arguments["status"], ("failed", "cancelled", "waiting"))
        self.assertTrue(before - 7200 <= arguments["since"] <= time.time() - 7200)
        self.assertEqual(arguments["until"], 4070908800.0 + 5 * 3600)  # local midnight, UTC-5
        self.assertEqual((arguments["version"], arguments["after"], arguments["limit"]), ("v2", "r9", 100))

    def test_bad_values_are_usage_errors_naming_the_option(self):
        cases = [
            (["runs", "--since", "yesterday"], ["--since", "yesterday"]),
            (["runs", "--status", "done"], ["--status", "done"]),
            (["runs", "--since", "1h", "--until", "2h"], ["--since", "--until"]),
            (["runs", "--limit", "ten"], ["--limit", "ten"]),
        ]
        for argv, mentioned in cases:
            with self.subTest(argv):
                status, _, err, opened = run_cli("--store", URL, *argv)
                self.assertEqual((status, opened), (2, []))
                for word in mentioned:
                    self.assertIn(word, err)


class PurgeTest(unittest.TestCase):
    def test_refuses_without_a_bound_or_all(self):
        for argv in (["purge"], ["purge", "--status", "failed"], ["purge", "--all", "--status", "running"]):
            with self.subTest(argv):
                engine = FakeEngine()
                status, out, err, opened = run_cli("--store", URL, *argv, engine=engine)
                self.assertEqual((status, out, opened, engine.calls), (2, "", [], []))
                self.assertRegex(err, r"--ended-before|ended runs only")

    def test_removes_what_it_was_asked_to(self):
        engine = FakeEngine(removed=1)
        status, out, _, _ = run_cli("--store", URL, "purge", "--all", engine=engine)
        self.assertEqual((status, out), (0, "removed 1 run\n"))
        self.assertEqual(engine.calls, [("purge", {"status": ENDED, "ended_before": None})])
        before = time.time()
        run_cli("--store", URL, "purge", "--ended-before", "7d", "--status", "failed", engine=engine)
        arguments = engine.calls[-1][1]
        self.assertEqual(arguments["status"], ("failed",))
        self.assertTrue(before - 7 * 86400 <= arguments["ended_before"] <= time.time() - 7 * 86400)


class TimeParsingTest(unittest.TestCase):
    def test_iso_times_and_ages(self):
        now = 2_000_000_000.0
        cases = [
            ("2026-12-14T09:00:00", NINE),
            ("2026-12-14 09:00:00", NINE),
            ("2026-12-14", NINE - 9 * 3600),
            ("2026-12-14T09:00:00Z", NINE - 5 * 3600),
            ("2026-12-14T09:00:00+01:00", NINE - 6 * 3600),
            ("30s", now - 30),
            ("15m", now - 900),
            ("2h", now - 7200),
            ("7d", now - 7 * 86400),
            ("1.5h", now - 5400),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(parse_time(text, now), expected)

    def test_anything_else_is_refused_with_the_forms_accepted(self):
        for text in ("yesterday", "2h ago", "-2h", "7w", "", "2026-13-01", "1797256800"):
            with self.subTest(text):
                with self.assertRaisesRegex(ValueError, re.escape(repr(text)) + ".*ISO 8601.*30s"):
                    parse_time(text, 0.0)


if __name__ == "__main__":
    unittest.main()
