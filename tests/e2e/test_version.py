"""Every build its own version, and the same bytes for every build of one commit: the version
rule of cmake/version.cmake, tried on throwaway git repositories; and the build's own link and
strip commands, replayed at another time into a temporary folder, which must give the very
files the build made."""

import os
import re
import struct
import subprocess
import tempfile
import unittest

from harness.build import IS_WINDOWS, SANITIZER

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", ".."))
VERSION_SCRIPT = os.path.join(SOURCE_DIR, "cmake", "version.cmake")
CMAKE = os.environ.get("AGENT_CMAKE", "cmake")
NINJA = os.environ.get("AGENT_NINJA")
BUILD_DIR = os.environ.get("AGENT_BUILD_DIR")
SOURCE_DATE_EPOCH = os.environ.get("AGENT_SOURCE_DATE_EPOCH")

# Commit times of the throwaway repositories, one a day apart.
FIRST_COMMIT_TIME = 1700000000


def git(cwd, *args, env=None):
    return subprocess.run(["git", "-C", cwd, *args], check=True, capture_output=True, text=True,
                          env=env).stdout.strip()


def quiet_environment():
    """The test's environment without what would choose the version for it, and with git kept
    inside the test's folders."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("BUILD_NUMBER", "SOURCE_DATE_EPOCH") and not k.startswith("GIT_")}
    env.update(GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull,
               GIT_CEILING_DIRECTORIES=tempfile.gettempdir())
    return env


def make_repository(path, commits):
    os.makedirs(path, exist_ok=True)
    env = quiet_environment()
    git(path, "init", "-q", "-b", "main", env=env)
    add_commits(path, commits)


def add_commits(path, commits):
    env = quiet_environment()
    counted = subprocess.run(["git", "-C", path, "rev-list", "--count", "HEAD"],
                             capture_output=True, text=True, env=env)
    done = int(counted.stdout) if counted.returncode == 0 else 0
    for n in range(done, done + commits):
        when = f"@{FIRST_COMMIT_TIME + 86400 * n} +0000"
        git(path, "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q",
            "--allow-empty", "-m", f"commit {n + 1}",
            env=dict(env, GIT_AUTHOR_DATE=when, GIT_COMMITTER_DATE=when))


def version_rule(source, release="1.0", build_number=None, environment=None):
    """cmake/version.cmake run as a script: (exit status, (version, next version, time stamp)
    or None, its messages)."""
    args = [CMAKE, f"-DRELEASE={release}", f"-DSOURCE_DIR={source}"]
    if build_number is not None:
        args.append(f"-DBUILD_NUMBER={build_number}")
    env = dict(quiet_environment(), **(environment or {}))
    done = subprocess.run(args + ["-P", VERSION_SCRIPT], capture_output=True, text=True, env=env)
    fields = done.stdout.split()
    return done.returncode, tuple(fields) if len(fields) == 3 else None, " ".join(
        done.stderr.split())


@unittest.skipIf(IS_WINDOWS or SANITIZER,
                 "the rule is the build's, not the platform's: tried once, by the Linux build")
class VersionRule(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.repo = os.path.join(self.tmp.name, "repo")
        make_repository(self.repo, 1)

    def test_each_commit_a_higher_version_and_each_rebuild_the_same(self):
        status, first, messages = version_rule(self.repo)
        self.assertEqual((status, first), (0, ("1.0.1", "1.0.2", str(FIRST_COMMIT_TIME))),
                         messages)
        self.assertEqual(version_rule(self.repo)[1], first)
        add_commits(self.repo, 2)
        status, third, messages = version_rule(self.repo)
        self.assertEqual((status, third),
                         (0, ("1.0.3", "1.0.4", str(FIRST_COMMIT_TIME + 2 * 86400))), messages)
        # A checkout of the first commit builds its version again.
        git(self.repo, "checkout", "-q", "HEAD~2", env=quiet_environment())
        self.assertEqual(version_rule(self.repo)[1], first)

    def test_build_number_given_wins(self):
        add_commits(self.repo, 2)
        cases = [  # -DBUILD_NUMBER, the environment's, the version and the next
            ("42", None, "1.0.42", "1.0.43"),
            (None, "43", "1.0.43", "1.0.44"),
            ("44", "45", "1.0.44", "1.0.45"),  # the CMake variable before the environment
            ("", "46", "1.0.46", "1.0.47"),  # an empty one is none
            ("007", None, "1.0.7", "1.0.8"),
            ("0", None, "1.0.0", "1.0.1"),
            # The last build number of a release: the next version is the next minor release.
            ("65535", None, "1.0.65535", "1.1.0"),
        ]
        for given, environment, version, following in cases:
            with self.subTest(given=given, environment=environment):
                status, found, messages = version_rule(
                    self.repo, build_number=given,
                    environment={"BUILD_NUMBER": environment} if environment else None)
                self.assertEqual((status, found[:2] if found else None), (0, (version, following)),
                                 messages)
        status, found, messages = version_rule(self.repo, release="1.255", build_number="65535")
        self.assertEqual((status, found[:2]), (0, ("1.255.65535", "2.0.0")), messages)

    def test_refused_build_numbers_and_releases(self):
        cases = [  # -DBUILD_NUMBER or the environment's, the release, the message
            ("65536", "1.0", "build number 65536 (BUILD_NUMBER) is above 65535"),
            ("99999999999999999999", "1.0", "is above 65535"),
            ("12a", "1.0", "BUILD_NUMBER '12a' is not a number"),
            ("-1", "1.0", "BUILD_NUMBER '-1' is not a number"),
            ("1.5", "1.0", "BUILD_NUMBER '1.5' is not a number"),
            (None, "256.0", "release 256.0 is out of range"),
            (None, "1", "release 1 is not major.minor"),
            (None, "1.0.0", "release 1.0.0 is not major.minor"),
        ]
        for number, release, message in cases:
            for where in ("variable", "environment") if number else ("",):
                with self.subTest(number=number, release=release, where=where):
                    status, found, messages = version_rule(
                        self.repo, release=release,
                        build_number=number if where == "variable" else None,
                        environment={"BUILD_NUMBER": number} if where == "environment" else None)
                    self.assertNotEqual(status, 0)
                    self.assertIsNone(found)
                    self.assertIn(message, messages)

    def test_without_a_checkout_build_number_zero_and_a_warning(self):
        plain = os.path.join(self.tmp.name, "plain")
        os.mkdir(plain)
        # A source folder inside another checkout (an archive unpacked there) is not that
        # checkout's; nor is a repository without commits.
        inside = os.path.join(self.repo, "unpacked")
        os.mkdir(inside)
        empty = os.path.join(self.tmp.name, "empty")
        os.mkdir(empty)
        git(empty, "init", "-q", env=quiet_environment())
        for source in (plain, inside, empty):
            with self.subTest(source=source):
                status, found, messages = version_rule(source)
                self.assertEqual((status, found), (0, ("1.0.0", "1.0.1", "0")), messages)
                self.assertIn("not the top of a git checkout with commits", messages)
                self.assertIn("Give BUILD_NUMBER", messages)
                status, found, messages = version_rule(source, build_number="5")
                self.assertEqual((status, found), (0, ("1.0.5", "1.0.6", "0")), messages)
                self.assertNotIn("Warning", messages)

    def test_source_date_epoch_of_the_environment_wins(self):
        status, found, _ = version_rule(self.repo, environment={"SOURCE_DATE_EPOCH": "1234"})
        self.assertEqual((status, found), (0, ("1.0.1", "1.0.2", "1234")))
        status, found, messages = version_rule(self.repo, environment={"SOURCE_DATE_EPOCH": "x"})
        self.assertNotEqual(status, 0)
        self.assertIn("SOURCE_DATE_EPOCH 'x' is not a number", messages)

    def test_shallow_clone_builds_number_zero_unless_given_a_build_number(self):
        # A shallow clone's count is not the history's: it would repeat an older build's
        # version. It still builds (a CI system's default clone), as 0, and says so.
        add_commits(self.repo, 4)
        shallow = os.path.join(self.tmp.name, "shallow")
        subprocess.run(["git", "clone", "-q", "--depth", "1", f"file://{self.repo}", shallow],
                       check=True, capture_output=True, env=quiet_environment())
        status, found, messages = version_rule(shallow)
        self.assertEqual((status, found[:2]), (0, ("1.0.0", "1.0.1")), messages)
        self.assertIn("is a shallow clone: its 1 commits are not the history's", messages)
        status, found, messages = version_rule(shallow, build_number="5")
        self.assertEqual((status, found[:2]), (0, ("1.0.5", "1.0.6")), messages)

    @unittest.skipUnless(NINJA and BUILD_DIR, "a Ninja build tree")
    def test_the_build_configures_again_when_head_moves(self):
        # What a commit or a checkout writes are inputs of the build's own configure step.
        env = quiet_environment()
        if subprocess.run(["git", "-C", SOURCE_DIR, "rev-parse", "--verify", "-q", "HEAD"],
                          capture_output=True, env=env).returncode != 0:
            self.skipTest("the sources are not a git checkout")
        git_dir = git(SOURCE_DIR, "rev-parse", "--path-format=absolute", "--git-dir", env=env)
        query = subprocess.run([NINJA, "-C", BUILD_DIR, "-t", "query", "build.ninja"],
                               check=True, capture_output=True, text=True).stdout
        # Its inputs, one a line after "input:", the implicit ones after "| ".
        inputs = {os.path.realpath(os.path.join(BUILD_DIR, line.strip().lstrip("|").strip()))
                  for line in query.split("outputs:")[0].splitlines()[2:]}
        for name in ("HEAD", os.path.join("logs", "HEAD")):
            self.assertIn(os.path.realpath(os.path.join(git_dir, name)), inputs)


def pe_time_stamp(data):
    """The TimeDateStamp of a PE file's COFF header."""
    header = struct.unpack_from("<I", data, 0x3C)[0]
    if data[header:header + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    return struct.unpack_from("<I", data, header + 8)[0]


# The files that ship, by their path in the build tree; a stripped copy after the file it is
# made from.
SHIPPED = (["brellan-agent.exe", "brellan-agent-actions.dll", "msi/brellan-agent.exe",
            "msi/brellan-agent-actions.dll"] if IS_WINDOWS else ["brellan-agent"])


@unittest.skipUnless(NINJA and BUILD_DIR, "a Ninja build tree")
class SameCommitSameBytes(unittest.TestCase):
    def replay(self, path, made):
        """The build's command for path, run into a temporary folder: its output (and the
        import library a Windows link writes beside it) there, its input the replayed file it
        is made from."""
        commands = subprocess.run([NINJA, "-C", BUILD_DIR, "-t", "commands", path], check=True,
                                  capture_output=True, text=True).stdout.splitlines()
        command = commands[-1]

        def swap(text, original, replacement):
            pattern = r"(?<![\w./-])(?:%s|%s)(?![\w./-])" % (
                re.escape(os.path.join(BUILD_DIR, original)), re.escape(original))
            changed, count = re.subn(pattern, lambda _: replacement, text)
            self.assertGreater(count, 0, f"{original} not in: {command}")
            return changed

        # The same file name as the build's: a DLL's export table holds it.
        output = os.path.join(self.tmp.name, path.replace("/", "-"), os.path.basename(path))
        os.mkdir(os.path.dirname(output))
        replayed = swap(command, path, output)
        for original, copy in made.items():
            if re.search(r"(?<![\w./-])(?:%s|%s)(?![\w./-])" % (
                    re.escape(os.path.join(BUILD_DIR, original)), re.escape(original)), replayed):
                replayed = swap(replayed, original, copy)
        replayed = re.sub(r"--out-implib,\S+",
                          lambda _: "--out-implib," + os.path.join(self.tmp.name, "implib.a"),
                          replayed)
        # A time stamp taken from the caller's environment would show as 1.
        done = subprocess.run(replayed, shell=True, cwd=BUILD_DIR, capture_output=True,
                              text=True, env=dict(os.environ, SOURCE_DATE_EPOCH="1"))
        self.assertEqual(done.returncode, 0, replayed + "\n" + done.stderr)
        return output

    def test_relinked_and_stripped_again_the_same_bytes(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        made = {}
        for path in SHIPPED:
            with self.subTest(path=path):
                replayed = self.replay(path, made)
                made[path] = replayed
                with open(os.path.join(BUILD_DIR, path), "rb") as f, open(replayed, "rb") as g:
                    built, again = f.read(), g.read()
                self.assertTrue(built == again, f"{path} differs when made again")
                if IS_WINDOWS:
                    # The commit's time, not the link's or the strip's.
                    self.assertEqual(pe_time_stamp(built), int(SOURCE_DATE_EPOCH) & 0xFFFFFFFF)


if __name__ == "__main__":
    unittest.main()
