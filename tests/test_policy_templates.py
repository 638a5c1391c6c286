#!/usr/bin/env python3
"""The policy templates' check finds each kind of fault in a copy of the templates made faulty.

Usage: test_policy_templates.py ZEMCTL TEMPLATE_DIR MANUAL (the listing is zemctl's own)
"""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import policy_templates  # noqa: E402

ZEMCTL, TEMPLATES, MANUAL = sys.argv[1], sys.argv[2], sys.argv[3]

# (what, file, text, replacement, a problem that must be reported)
FAULTS = [
    ("a string without its Chinese text", "zh-CN/zem.adml", '<string id="Proxy">代理服务器</string>', "",
     "string Proxy (displayName of Proxy) has no text in zh-CN"),
    ("a number written as text", "zem.admx", '<decimal id="MaxStoreMB" valueName="MaxStoreMB" required="true" minValue="1" maxValue="1048576" />',
     '<text id="MaxStoreMB" valueName="MaxStoreMB" />', "writes MaxStoreMB as REG_SZ; the forwarder reads it as REG_DWORD"),
    ("an on/off written as text", "zem.admx", '<decimal value="1" />', '<string>1</string>',
     "writes Disabled as REG_SZ; the forwarder reads it as REG_DWORD"),
    ("a misspelt value name", "zem.admx", 'valueName="HashKeys"', 'valueName="HashKey"',
     "writes HashKey, which is no setting of the forwarder"),
    ("a misspelt enum value", "zem.admx", "<string>revoked</string>", "<string>revoke</string>",
     "offers granted, pending, revoke for Consent"),
    ("a policy for the machine only", "zem.admx", '<policy name="Endpoint" class="Both"', '<policy name="Endpoint" class="Machine"',
     "policy Endpoint is for Machine only"),
    ("a policy under another key", "zem.admx", 'key="SOFTWARE\\Policies\\Varnel\\ZEM\\Forwarder">\n      <parentCategory ref="Forwarder" />\n      <supportedOn ref="SUPPORTED_ZEM_FORWARDER" />\n      <elements>\n        <text id="Endpoint"',
     'key="SOFTWARE\\Varnel\\ZEM\\Forwarder">\n      <parentCategory ref="Forwarder" />\n      <supportedOn ref="SUPPORTED_ZEM_FORWARDER" />\n      <elements>\n        <text id="Endpoint"',
     "policy Endpoint writes under SOFTWARE\\Varnel\\ZEM\\Forwarder"),
    ("a presentation missing in one language", "en-US/zem.adml", '<presentation id="Body">', '<presentation id="Body2">',
     "presentation Body of policy Body is missing in en-US"),
    ("a presentation that shows another element", "zh-CN/zem.adml", '<textBox refId="DropKeys">', '<textBox refId="DropKey">',
     "presentation DropKeys in zh-CN does not show element DropKeys"),
    ("a policy for a logs form", "zem.admx", 'valueName="Timeout"', 'valueName="LogsTimeout"',
     "policy Timeout writes LogsTimeout, a logs form: the policy is for Timeout"),
    ("an ADML that is not well-formed", "zh-CN/zem.adml", "</stringTable>", "</stringTabel>", "zh-CN/zem.adml:"),
]


class PolicyTemplateCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.settings = policy_templates.settings_listing(ZEMCTL)

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        shutil.rmtree(self.folder)
        shutil.copytree(TEMPLATES, self.folder)

    def tearDown(self):
        shutil.rmtree(self.folder)

    def test_the_templates_pass(self):
        self.assertEqual(policy_templates.check(self.settings, TEMPLATES), [])

    def test_each_fault_is_named(self):
        for what, name, text, replacement, expected in FAULTS:
            with self.subTest(what):
                path = os.path.join(self.folder, name)
                with open(path, encoding="utf-8") as file:
                    original = file.read()
                self.assertIn(text, original, "the fixture no longer has the text to spoil")
                with open(path, "w", encoding="utf-8") as file:
                    file.write(original.replace(text, replacement, 1))
                try:
                    problems = policy_templates.check(self.settings, self.folder)
                    self.assertTrue(any(expected in problem for problem in problems), problems)
                finally:
                    with open(path, "w", encoding="utf-8") as file:
                        file.write(original)

    def test_a_policy_able_setting_without_a_policy_is_named(self):
        settings = self.settings + [{"name": "new", "registry": "NewSetting", "policy": True, "type": "string",
                                     "regType": "REG_SZ", "default": ""}]
        self.assertIn("setting NewSetting may be fixed by a policy but has none",
                      policy_templates.check(settings, TEMPLATES))

    def test_a_logs_form_is_covered_by_its_general_forms_policy_alone(self):
        self.assertIn("LogsEndpoint", [s["registry"] for s in self.settings])
        with open(os.path.join(self.folder, "zem.admx"), encoding="utf-8") as file:
            admx = file.read()
        with open(os.path.join(self.folder, "zem.admx"), "w", encoding="utf-8") as file:
            file.write(admx.replace('valueName="Endpoint"', 'valueName="ServiceName"', 1))
        problems = policy_templates.check(self.settings, self.folder)
        self.assertIn("setting Endpoint may be fixed by a policy but has none", problems)
        self.assertFalse([p for p in problems if "setting LogsEndpoint" in p], problems)

    def test_a_policy_for_a_setting_no_policy_may_fix_is_named(self):
        settings = [dict(s, policy=False) if s["registry"] == "Proxy" else s for s in self.settings]
        self.assertIn("policy Proxy writes Proxy, which no policy may fix", policy_templates.check(settings, TEMPLATES))


# (what, text of the manual's table, replacement, a problem that must be reported)
MANUAL_FAULTS = [
    ("a Chinese name that is not the template's", "| 请求超时（毫秒） |", "| 超时 |",
     'the manual names policy Timeout "超时"; its zh-CN name is "请求超时（毫秒）"'),
    ("a number given as text", "| `SentLogDays` | Sent log: days kept | 发送日志保留天数 | REG_DWORD |",
     "| `SentLogDays` | Sent log: days kept | 发送日志保留天数 | REG_SZ |",
     "the manual gives policy SentLogDays as REG_SZ; it writes REG_DWORD"),
    ("a policy left out", "| `ServiceName` |", "| `ServiceNames` |",
     "the manual's table has no row for policy ServiceName"),
    ("a policy the templates do not have", "| `ServiceName` |", "| `ServiceNames` |",
     "the manual lists policy ServiceNames, which the templates do not have"),
]


class ManualTableCheck(unittest.TestCase):
    def setUp(self):
        with open(MANUAL, encoding="utf-8") as manual:
            self.manual = manual.read()

    def test_the_manual_agrees(self):
        self.assertEqual(policy_templates.check_manual(self.manual, TEMPLATES), [])

    def test_each_fault_is_named(self):
        for what, text, replacement, expected in MANUAL_FAULTS:
            with self.subTest(what):
                self.assertIn(text, self.manual, "the manual no longer has the text to spoil")
                problems = policy_templates.check_manual(self.manual.replace(text, replacement, 1), TEMPLATES)
                self.assertIn(expected, problems)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
