#!/usr/bin/env python3
"""The line's page in a real browser: Debian's chromium, headless, driven through chromium-driver by
Selenium. A PostgreSQL server of the test's own, three stations writing modules through real quorvix-cli
batch processes on quorvix-sim modules, and quorvix-line reading the pool as quorvix_viewer.

Checks what a person sees: each station's tile with the counts `pool export` gives, a new unit appearing
without a reload, a station whose reports stop turning offline, the banner while the database is stopped
and fresh data after, and a station named like markup shown as that text, with no dialog and no element.
Keeps a screenshot (LINE_SCREENSHOT)."""

import csv
import io
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

LINE = os.environ["QUORVIX_LINE"]
CLI = os.environ["QUORVIX_CLI"]
SIM = os.environ["QUORVIX_SIM"]
TAG = os.environ.get("QUORVIX_PG_TAG", "local")
SCREENSHOT = os.environ.get("LINE_SCREENSHOT", "")
PG_BIN = "/usr/lib/postgresql/15/bin/"
PASSWORD = "Line-Secret-1"
XSS = "<img src=x onerror=alert(1)>"
STATIONS = ["bench-1", "bench-2", XSS]
PARAMS = {"air_rate": 3, "air_rate_label": "9600bps", "freq_khz": 433920, "net_id": 1,
          "node_id": "000000000001", "parity": 0, "parity_label": "Disable", "power": 9,
          "power_label": "9 (MAX)", "uart_rate": 3, "uart_rate_label": "9600bps"}
LONG = 90  # seconds: generous upper bounds, ended early by the event waited for


def as_postgres(command):
    return (["runuser", "-u", "postgres", "--"] + command) if os.geteuid() == 0 else command


def wait_for(what, check, timeout=LONG):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # the page may be between two renderings
            last = e
        time.sleep(0.1)
    raise AssertionError(f"{what}: not seen within {timeout} s (last: {last!r}; {getattr(check, '__self__', '')})")


class Rig:
    """The server, the pool, the stations and the dashboard."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="quorvix-line-browser-")
        self.pg = os.path.join(tempfile.gettempdir(), f"quorvix-pg-linebrowser-{TAG}")
        self.processes = []
        self.batches = {}

    def pg_ctl(self, *args):
        subprocess.run(as_postgres([PG_BIN + "pg_ctl", "-D", self.pg + "/data"] + list(args)), check=True,
                       stdout=subprocess.DEVNULL, cwd="/tmp")

    def start_db(self):
        self.pg_ctl("-l", self.pg + "/server.log", "-w", "-t", "60", "-o",
                    f"-c listen_addresses='' -k {self.pg} -p 5432", "start")

    def stop_db(self):
        self.pg_ctl("-m", "immediate", "-w", "stop")

    def url(self, user, password=None):
        text = f"host={self.pg} port=5432 dbname=line user={user}"
        return text + (f" password={password}" if password else "")

    def sql(self, statement, user="postgres", *params):
        env = dict(os.environ, PGPASSWORD=PASSWORD)
        command = ["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", self.url(user)]
        for i, p in enumerate(params):
            command += ["-v", f"p{i}={p}"]
        return subprocess.run(command, input=statement, text=True, env=env, check=True,
                              capture_output=True).stdout

    def setUp(self):
        if os.path.exists(self.pg + "/data/postmaster.pid"):
            subprocess.run(as_postgres([PG_BIN + "pg_ctl", "-D", self.pg + "/data", "-m", "immediate", "stop"]))
        shutil.rmtree(self.pg, ignore_errors=True)
        os.makedirs(self.pg, mode=0o700)
        if os.geteuid() == 0:
            shutil.chown(self.pg, "postgres", "postgres")
        subprocess.run(as_postgres([PG_BIN + "initdb", "-D", self.pg + "/data", "-U", "postgres", "-A", "trust",
                                    "-E", "UTF8", "--locale=C", "--no-sync"]), check=True,
                       stdout=subprocess.DEVNULL, cwd="/tmp")
        subprocess.run(as_postgres(["sh", "-c", f"cat > {self.pg}/data/pg_hba.conf"]), check=True, cwd="/tmp",
                       input=b"local all postgres trust\nlocal all all scram-sha-256\n")
        self.start_db()
        subprocess.run(["psql", "-X", "-q", f"host={self.pg} port=5432 dbname=postgres user=postgres", "-c",
                        "CREATE DATABASE line"], check=True)
        subprocess.run([CLI, "pool", "init", self.url("postgres"), "--range", "A00000-A0FFFF"], check=True,
                       stdout=subprocess.DEVNULL)
        roles = "".join(f"CREATE ROLE st{i} LOGIN PASSWORD '{PASSWORD}' IN ROLE quorvix_station;"
                        for i in range(len(STATIONS)))
        self.sql(roles + f"CREATE ROLE viewer LOGIN PASSWORD '{PASSWORD}' IN ROLE quorvix_viewer;")
        for i, name in enumerate(STATIONS):
            subprocess.run([CLI, "pool", "station", "add", self.url("postgres"), name, "--login", f"st{i}"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.profile = os.path.join(self.tmp, "profile.json")
        with open(self.profile, "w") as f:
            json.dump({"format": "quorvix-profile", "version": 1, "name": "line", "params": PARAMS}, f)
        env = dict(os.environ, PGPASSWORD=PASSWORD)
        self.line = subprocess.Popen([LINE, "--pool", self.url("viewer"), "--listen", "127.0.0.1:0"],
                                     stderr=subprocess.PIPE, text=True, env=env)
        self.processes.append(self.line)
        first = self.line.stderr.readline()
        self.port = int(re.search(r":(\d+)/", first).group(1))

    def station_run(self, index, modules):
        """One batch on a simulator of its own with that many modules; returns the simulator's log path."""
        log = os.path.join(self.tmp, f"sim-{index}-{time.monotonic_ns()}.jsonl")
        sim = subprocess.Popen([SIM, "--quiet-probes", "--log", log, "--modules", str(modules),
                                "--attach-ms", "400", "--gap-ms", "200"], stdout=subprocess.PIPE, text=True)
        self.processes.append(sim)
        pty = sim.stdout.readline().strip()
        env = dict(os.environ, QUORVIX_TEST_POOL_URL=self.url(f"st{index}", PASSWORD))
        batch = subprocess.Popen([CLI, "batch", "--pool", "env:QUORVIX_TEST_POOL_URL", "--json", "--profile",
                                  self.profile, "--log", os.path.join(self.tmp, f"station-{index}.jsonl"),
                                  "--station", STATIONS[index], "--operator", "ann", "-p", pty],
                                 stdout=subprocess.DEVNULL, stderr=open(log + ".err", "w"), env=env)
        self.processes.append(batch)
        self.batches.setdefault(index, []).append(batch)
        return log, batch

    def stop_station(self, index):
        """Ends the station's batches: its reports stop."""
        for batch in self.batches.get(index, []):
            if batch.poll() is None:
                batch.terminate()
                batch.wait(30)

    def report(self, index, passed):
        self.sql("SELECT quorvix.report(:'p0', 'batch', '[{\"port\": \"/dev/ttyUSB0\", \"state\": \"waiting\"}]', "
                 ":'p1', 0, 10)", f"st{index}", STATIONS[index], passed)

    def exported(self):
        """Passed units per station, as `quorvix-cli pool export --csv` gives them."""
        out = subprocess.run([CLI, "pool", "export", self.url("postgres"), "--csv"], check=True,
                             capture_output=True, text=True).stdout
        counts = {}
        for row in csv.DictReader(io.StringIO(out)):
            if row["state"] == "passed":
                counts[row["station"]] = counts.get(row["station"], 0) + 1
        return counts

    def tearDown(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        if os.path.exists(self.pg + "/data/postmaster.pid"):
            self.stop_db()
        shutil.rmtree(self.pg, ignore_errors=True)
        if os.environ.get("LINE_KEEP_TMP") is None:
            shutil.rmtree(self.tmp, ignore_errors=True)


def detaches(log):
    try:
        with open(log) as f:
            return sum(1 for line in f if '"detach"' in line)
    except FileNotFoundError:
        return 0


class LineInTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig()
        cls.rig.setUp()
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for a in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1400,1000"]:
            options.add_argument(a)
        cls.browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.rig.tearDown()

    def tile(self, name):
        for t in self.browser.find_elements(By.CSS_SELECTOR, "article.tile"):
            if t.find_element(By.CSS_SELECTOR, "h2.name").text == name:
                return t
        return None

    def figure(self, name, which):
        t = self.tile(name)
        return t.find_element(By.CSS_SELECTOR, f".{which} .value").text if t else None

    def assertNoInjection(self):
        with self.assertRaises(NoAlertPresentException):
            self.browser.switch_to.alert
        self.assertEqual(self.browser.execute_script("return document.querySelectorAll('img').length"), 0)
        self.assertEqual(self.browser.execute_script(
            "return Array.from(document.querySelectorAll('h2.name')).filter(h => h.children.length).length"), 0)

    def test_1_tiles_match_the_pool(self):
        runs = [self.rig.station_run(i, n) for i, n in enumerate([3, 2, 1])]
        for i, (log, _) in enumerate(runs):
            wait_for(f"station {i}'s modules written", lambda: detaches(log) >= [3, 2, 1][i])
        for i, n in enumerate([3, 2, 1]):
            self.rig.report(i, n)
        self.browser.get(f"http://127.0.0.1:{self.rig.port}/")
        # Every unit uploaded (a station uploads just after its log has the record).
        seen = {}

        def all_exported():
            seen.update(self.rig.exported())
            return seen == {"bench-1": 3, "bench-2": 2, XSS: 1}

        try:
            wait_for("every unit in the pool", all_exported, LONG)
        except AssertionError as e:
            raise AssertionError(f"{e}: the pool exported {seen}")
        exported = dict(seen)
        for name, count in exported.items():
            wait_for(f"{name}'s tile shows {count} passed", lambda: self.figure(name, "passed") == str(count))
            self.assertEqual(self.tile(name).find_element(By.CSS_SELECTOR, ".status").text, "online")
        self.assertEqual(self.browser.find_element(By.ID, "today-passed").text, "6")
        self.assertIn("IDs left", self.browser.find_element(By.ID, "ranges").text)
        self.assertNoInjection()
        if SCREENSHOT:
            self.browser.save_screenshot(SCREENSHOT)

    def test_2_a_new_unit_appears_without_reload(self):
        self.browser.execute_script("window.quorvixMarker = 42")
        before = int(self.figure("bench-2", "passed"))
        log, _ = self.rig.station_run(1, 1)
        wait_for("bench-2 counts the new unit", lambda: self.figure("bench-2", "passed") == str(before + 1))
        self.assertEqual(self.browser.execute_script("return window.quorvixMarker"), 42)  # the same page
        self.assertNoInjection()

    def test_3_a_unit_looked_up_by_its_node_id(self):
        last = self.tile("bench-1").find_element(By.CSS_SELECTOR, ".last").text  # "Last: 000000A00005 ok at …"
        node_id = last.split()[1]
        search = self.browser.find_element(By.ID, "search-id")
        search.send_keys(node_id)
        search.submit()
        wait_for("the unit's page", lambda: "bench-1" in self.browser.find_element(By.ID, "facts").text)
        facts = self.browser.find_element(By.ID, "facts").text
        self.assertIn(node_id, facts)
        self.assertIn("ann", facts)
        self.assertIn("passed", facts)
        self.assertIn("433920", self.browser.find_element(By.ID, "params").text)
        self.browser.back()
        wait_for("the line's page again", lambda: self.tile("bench-1") is not None)

    def test_4_a_silent_station_turns_offline(self):
        self.rig.report(2, 1)  # the markup-named station stays alive
        self.rig.stop_station(0)  # bench-1's batch ends: no more reports from it
        wait_for("bench-1 offline", lambda: self.tile("bench-1").find_element(By.CSS_SELECTOR, ".status").text
                 == "offline")
        self.assertIn("offline", self.tile("bench-1").get_attribute("class"))

    def test_5_the_database_goes_and_comes_back(self):
        banner = self.browser.find_element(By.ID, "banner")
        self.rig.stop_db()
        wait_for("the banner", lambda: banner.is_displayed() and "database" in banner.text)
        self.assertEqual(self.figure("bench-1", "passed"), "3")  # the last figures stay
        self.rig.start_db()
        wait_for("the banner gone", lambda: not banner.is_displayed())
        self.rig.report(1, 3)
        wait_for("fresh data: bench-2 online again",
                 lambda: self.tile("bench-2").find_element(By.CSS_SELECTOR, ".status").text == "online")
        self.assertNoInjection()


if __name__ == "__main__":
    unittest.main(verbosity=2)
