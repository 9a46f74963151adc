"""The Debian packages that `cmake --build build --target package` makes (built here with
cpack into a temporary folder): lintian, their contents and dependencies, an install
that apt simulates, the systemd unit's checks, and the world started the way the unit
starts it. This machine's PID 1 is not systemd, so the unit's command runs here with the
unit's state folder, read-only bind mount, user switch and environment made by hand."""

import grp
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from tavvik_it import BUILD_DIR, free_port, output_file, wait_until

CPACK = os.environ.get("TAVVIK_CPACK", "cpack")
UNIT = "tavvik-server.service"
RUN_AS = 65534  # nobody: the unit's own user "tavvik" exists only where the package is installed


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def unit_settings(path):
    """{key: [values]} of a unit file's [Service] section."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                section = line
            elif section == "[Service]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                settings.setdefault(key, []).append(value)
    return settings


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tavvik-package-")
        os.chmod(cls.folder, 0o755)  # the world's user must reach the extracted tree
        made = run(CPACK, "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.folder)
        if made.returncode != 0:
            shutil.rmtree(cls.folder, True)
            raise AssertionError(f"cpack failed: {made.stdout}{made.stderr}")
        cls.debs = {name: os.path.join(cls.folder, f"{name}_0.1_{cls.architecture()}.deb")
                    for name in ("tavvik-server", "tavvik-client")}
        cls.tree = os.path.join(cls.folder, "tree")
        for deb in cls.debs.values():
            subprocess.run(["dpkg-deb", "-x", deb, cls.tree], check=True)
        os.chmod(cls.tree, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, True)

    @staticmethod
    def architecture():
        return run("dpkg", "--print-architecture").stdout.strip()

    def field(self, package, name):
        return run("dpkg-deb", "--field", self.debs[package], name).stdout.strip()

    def test_lintian_finds_no_error(self):
        checked = run("lintian", "--tag-display-limit", "0", *self.debs.values())
        errors = [line for line in checked.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], checked.stdout)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_contents_dependencies_and_an_install_apt_accepts(self):
        expected = {
            "tavvik-server": ["./usr/lib/tavvik/Tavvik_Server", "./usr/lib/tavvik/tavvik-server",
                              f"./lib/systemd/system/{UNIT}", "./etc/logrotate.d/tavvik-server",
                              "./usr/share/doc/tavvik-server/copyright"],
            "tavvik-client": ["./usr/lib/tavvik/Tavvik_Client", "./usr/games/tavvik-client",
                              "./usr/share/applications/tavvik-client.desktop",
                              "./usr/share/icons/hicolor/scalable/apps/tavvik-client.svg",
                              "./usr/share/doc/tavvik-client/copyright"],
        }
        for package, paths in expected.items():
            listed = run("dpkg-deb", "--contents", self.debs[package]).stdout
            for path in paths:
                with self.subTest(package=package, path=path):
                    self.assertRegex(listed, rf" {re.escape(path)}\n")
            # The libraries the program links, found by dpkg-shlibdeps.
            self.assertIn("libqt6widgets6", self.field(package, "Depends"))
        self.assertIn("adduser", self.field("tavvik-server", "Depends"))
        conffiles = run("dpkg-deb", "--info", self.debs["tavvik-server"], "conffiles").stdout
        self.assertEqual(conffiles.split(), ["/etc/logrotate.d/tavvik-server"])

        with open(os.path.join(self.tree, "usr/share/applications/tavvik-client.desktop")) as f:
            entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertTrue(os.access(self.tree + entry["Exec"], os.X_OK), entry["Exec"])
        self.assertTrue(os.path.exists(os.path.join(self.tree, "usr/share/icons/hicolor/scalable/apps",
                                                    entry["Icon"] + ".svg")))

        # apt resolves both packages' dependencies on this Debian without changing it.
        simulated = run("apt-get", "--simulate", "install", *self.debs.values())
        self.assertEqual(simulated.returncode, 0, simulated.stdout + simulated.stderr)
        for package in self.debs:
            self.assertRegex(simulated.stdout, rf"(Inst|Conf) {package} |{package} is already")

    def test_unit_passes_systemds_checks(self):
        # systemd-analyze finds the unit's commands under the extracted tree, and the
        # targets it names among this machine's units.
        units = os.path.join(self.tree, "lib/systemd/system")
        for name in os.listdir("/lib/systemd/system"):
            source = os.path.join("/lib/systemd/system", name)
            if os.path.isfile(source) and not os.path.exists(os.path.join(units, name)):
                shutil.copy(source, units)
        verified = run("systemd-analyze", "verify", f"--root={self.tree}", UNIT)
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))
        security = run("systemd-analyze", "security", "--offline=yes", "--threshold=20", f"--root={self.tree}", UNIT)
        self.assertEqual(security.returncode, 0, security.stdout[-3000:] + security.stderr)

        settings = unit_settings(os.path.join(units, UNIT))
        for key, value in (("User", "tavvik"), ("StateDirectory", "tavvik"), ("KillSignal", "SIGTERM"),
                           ("Restart", "on-failure"), ("StandardOutput", "journal"), ("NoNewPrivileges", "yes"),
                           ("ProtectSystem", "strict"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
                           ("CapabilityBoundingSet", "")):
            with self.subTest(key=key):
                self.assertEqual(settings.get(key), [value])

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for the unit's bind mount")
    def test_world_runs_as_the_unit_runs_it_and_its_log_rotates(self):
        settings = unit_settings(os.path.join(self.tree, "lib/systemd/system", UNIT))
        state_dir = "/var/lib/" + settings["StateDirectory"][0]
        state = tempfile.mkdtemp(prefix="tavvik-state-")
        self.addCleanup(shutil.rmtree, state, True)
        os.chown(state, RUN_AS, RUN_AS)
        os.chmod(state, int(settings["StateDirectoryMode"][0], 8))
        in_tree = lambda path: path.replace(state_dir, state).replace("/usr/lib/tavvik", self.tree + "/usr/lib/tavvik")
        self.assertEqual(in_tree(settings["WorkingDirectory"][0]), state)
        port = free_port()
        with open(os.path.join(state, "serverport"), "wb") as f:  # the host's own setting stays
            f.write(f"{port}\r\n".encode())
        os.chown(os.path.join(state, "serverport"), RUN_AS, RUN_AS)

        source, target = (in_tree(path) for path in settings["BindReadOnlyPaths"][0].split(":"))
        env = ["PATH=/usr/bin:/bin", "HOME=/", f"STATE_DIRECTORY={state}"] + settings.get("Environment", [])
        journal = output_file(os.path.join(self.folder, "journal"))
        self.addCleanup(journal.close)
        world = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
             'touch "$1" && mount --bind -o ro "$2" "$1" && shift 2 && exec "$@"', "sh", target, source,
             "setpriv", f"--reuid={RUN_AS}", f"--regid={RUN_AS}", "--clear-groups", "--no-new-privs",
             "env", "-i", *env, in_tree(settings["ExecStart"][0])],
            cwd=state, stdin=subprocess.DEVNULL, stdout=journal, stderr=subprocess.STDOUT)

        def stop():
            if world.poll() is None:
                world.kill()
                world.wait()
        self.addCleanup(stop)
        journal_lines = lambda: (journal.seek(0), journal.read().decode("cp1252").splitlines())[1]
        def log_lines(name="log.txt"):
            with open(os.path.join(state, name), "rb") as f:
                return f.read().decode("cp1252").split("\r\n")
        self.assertTrue(wait_until(lambda: "ready" in journal_lines() or world.poll() is not None, 30))
        self.assertIsNone(world.poll(), journal_lines())

        with open(f"/proc/{world.pid}/status") as f:
            self.assertIn(f"Uid:\t{RUN_AS}\t", f.read())
        for key, value in (("serverport", str(port)), ("sessions", "1"), ("usertimeout", "60"),
                           ("shownames", "1"), ("logrules", "0")):
            with self.subTest(setting=key):
                with open(os.path.join(state, key), "rb") as f:
                    self.assertEqual(f.read(), f"{value}\r\n".encode())

        url = f"http://127.0.0.1:{port}/"
        jar = os.path.join(self.folder, "jar")
        curl = lambda *args: subprocess.run(["curl", "-sS", *args], capture_output=True).stdout
        self.assertEqual(curl("-c", jar, "-d", "Ann", url + "login/0"), b"login\r\n1")
        with open(jar) as f:
            self.assertIn("tavvik_session", f.read())  # sessions are on
        self.assertEqual(curl("-b", jar, "-d", "3", url + "move/1"), b"ok\r\n")
        self.assertEqual(curl("-d", "3", url + "move/1"), b"")  # no cookie, no move
        self.assertTrue(wait_until(lambda: '"Ann" (1) logged in' in log_lines()))
        self.assertIn('"Ann" (1) logged in', journal_lines())
        self.assertNotIn("(1) moved (3)", log_lines())  # logrules 0

        # The package's logrotate rule, pointed at this state folder and its user.
        with open(os.path.join(self.tree, "etc/logrotate.d/tavvik-server")) as f:
            rule = f.read().replace(state_dir, state).replace(
                "su tavvik tavvik", f"su {pwd.getpwuid(RUN_AS).pw_name} {grp.getgrgid(RUN_AS).gr_name}")
        config = os.path.join(self.folder, "logrotate.conf")
        with open(config, "w") as f:
            f.write(rule)
        rotated = run("logrotate", "--force", "--state", os.path.join(self.folder, "logrotate.state"), config)
        self.assertEqual(rotated.returncode, 0, rotated.stdout + rotated.stderr)
        self.assertIn('"Ann" (1) logged in', log_lines("log.txt.1"))
        # The server looks at the path again within 200 ms of a line: a line logged before
        # that still goes to the moved file, one after it starts the new log.txt.
        def new_log_started():
            curl("-d", "Bob", url + "login/0")
            return os.path.exists(os.path.join(state, "log.txt")) and '"Bob"' in "".join(log_lines())
        self.assertTrue(wait_until(new_log_started, 30, 0.1))
        self.assertNotIn('"Ann" (1) logged in', log_lines())

        world.send_signal(signal.SIGTERM)  # the unit's KillSignal
        self.assertEqual(world.wait(30), 0)
        self.assertIn("exit", journal_lines())
