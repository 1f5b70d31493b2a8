"""The JSON health report as the agent writes it, and the body of a failed one."""

import json

from harness.build import PLATFORM_TAG

KEYS = ["time_now", "platform", "uptime", "disk", "memory", "cpu"]
SUBKEYS = {
    "uptime": ["total_seconds", "days", "hours", "minutes", "seconds", "total"],
    "disk": ["size", "used", "used_percent"],
    "memory": ["size_gb", "used_gb", "used_percent"],
    "cpu": ["used_percent"],
}
ERROR_BODY = b'{"error":"failed to collect metrics"}'


def check_report(test, body):
    """Checks a 200 body, key order and spacing included, with test's assertions; returns the
    report as dicts."""
    test.assertTrue(body.endswith(b"}\n"), body)
    test.assertEqual(body.count(b"\n"), 1, body)
    test.assertNotIn(b" ", body.replace(b" days, ", b"").replace(b" hours, ", b"")
                     .replace(b" minutes, ", b"").replace(b" seconds", b""))
    report = json.loads(body, object_pairs_hook=lambda pairs: pairs)
    test.assertEqual([k for k, _ in report], KEYS)
    values = dict(report)
    for key, subkeys in SUBKEYS.items():
        test.assertEqual([k for k, _ in values[key]], subkeys, key)
    test.assertRegex(values["time_now"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
    test.assertEqual(values["platform"], PLATFORM_TAG)
    uptime = dict(values["uptime"])
    test.assertEqual(uptime["total"], f'{uptime["days"]} days, {uptime["hours"]} hours, '
                     f'{uptime["minutes"]} minutes, {uptime["seconds"]} seconds')
    test.assertGreater(uptime["total_seconds"], 0)
    disk, memory = dict(values["disk"]), dict(values["memory"])
    test.assertGreater(disk["size"], 0)
    test.assertGreater(memory["size_gb"], 0)
    for share in (disk["used_percent"], memory["used_percent"], dict(values["cpu"])["used_percent"]):
        test.assertTrue(0 <= share <= 100)
    return {k: dict(v) if isinstance(v, list) else v for k, v in report}
