#!/usr/bin/env python3
"""Checks the Group Policy templates (packaging/policy) against the forwarder's settings table.

Usage: policy_templates.py (--settings FILE | --zemctl PROGRAM) [--manual FILE] TEMPLATE_DIR

The table is the listing of `zemctl forwarder config list --json` (or that listing in FILE): an
array of {"name", "registry", "policy", "type", "regType", "values", "default"}. The check: the
ADMX and every ADML are well-formed; every policy writes one real setting under the policy key,
in both scopes, as that setting's registry type (and an enum only that setting's values); every
string and presentation the ADMX refers to has its text in each language, and a presentation
shows each of its policy's elements; every setting that a policy may fix has a policy.

With --manual, the administrator's manual's table of policies (the one headed "| policy (and
setting) |") must name each policy once, with its English and Chinese display names and its
registry type as the templates have them.

An option with a logs form (`LogsEndpoint` beside `Endpoint`) has one policy, for its general
form: a policy is read before every lower level, whichever form that level uses, so fixing
`Endpoint` fixes the endpoint. A policy for the logs form itself is named as a fault.
"""
import argparse
import json
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

NS = {"p": "http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions"}
POLICY_KEY = r"SOFTWARE\Policies\Varnel\ZEM\Forwarder"
LANGUAGES = ("en-US", "zh-CN")


def reference(text, kind):
    """The id in "$(kind.id)", else None."""
    prefix = "$(%s." % kind
    if text and text.startswith(prefix) and text.endswith(")"):
        return text[len(prefix):-1]
    return None


def written_values(policy):
    """(value name, registry type, enum values or None, element id or None) for each value the policy writes."""
    written = []
    if policy.get("valueName"):
        # On/off: what enabling and disabling write.
        kinds = {child.tag.split("}")[1] for part in ("enabledValue", "disabledValue")
                 for holder in policy.findall("p:" + part, NS) for child in holder}
        if kinds:
            written.append((policy.get("valueName"), "REG_DWORD" if kinds == {"decimal"} else "REG_SZ", None, None))
        else:
            written.append((policy.get("valueName"), "REG_DWORD", None, None))  # 1 and 0 by default
    elements = policy.find("p:elements", NS)
    for element in list(elements) if elements is not None else []:
        tag = element.tag.split("}")[1]
        if element.get("key") not in (None, POLICY_KEY):
            written.append((element.get("valueName"), "another key " + element.get("key"), None, element.get("id")))
            continue
        if tag == "text":
            kind = "REG_EXPAND_SZ" if element.get("expandable") == "true" else "REG_SZ"
            written.append((element.get("valueName"), kind, None, element.get("id")))
        elif tag == "decimal":
            written.append((element.get("valueName"), "REG_SZ" if element.get("storeAsText") == "true" else "REG_DWORD",
                            None, element.get("id")))
        elif tag == "boolean":
            written.append((element.get("valueName"), "REG_DWORD", None, element.get("id")))
        elif tag == "enum":
            values, kinds = [], set()
            for item in element.findall("p:item/p:value/*", NS):
                kinds.add(item.tag.split("}")[1])
                values.append(item.text if item.tag.endswith("string") else item.get("value"))
            written.append((element.get("valueName"), "REG_DWORD" if kinds == {"decimal"} else "REG_SZ", values,
                            element.get("id")))
        else:
            written.append((element.get("valueName"), "an element of kind " + tag, None, element.get("id")))
    return written


def logs_forms(settings):
    """{logs form: general form} for each setting of the listing that is another's logs form."""
    names = {setting["registry"] for setting in settings}
    return {name: name[len("Logs"):] for name in names if name.startswith("Logs") and name[len("Logs"):] in names}


def settings_listing(zemctl):
    """The settings listing of `zemctl forwarder config list --json`."""
    run = subprocess.run([zemctl, "forwarder", "config", "list", "--json"], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit("policy templates: %s forwarder config list --json exited %d: %s"
                         % (zemctl, run.returncode, run.stderr.strip()))
    return json.loads(run.stdout)


def check(settings, folder):
    problems = []
    try:
        admx = ET.parse(os.path.join(folder, "zem.admx")).getroot()
    except (OSError, ET.ParseError) as error:
        return ["zem.admx: %s" % error]
    resources = {}
    for language in LANGUAGES:
        path = os.path.join(folder, language, "zem.adml")
        try:
            resources[language] = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as error:
            problems.append("%s/zem.adml: %s" % (language, error))
    if problems:
        return problems

    by_value = {setting["registry"]: setting for setting in settings}
    general_of = logs_forms(settings)
    strings = {language: {s.get("id"): (s.text or "").strip() for s in root.findall("p:resources/p:stringTable/p:string", NS)}
               for language, root in resources.items()}
    presentations = {language: {p.get("id"): p for p in root.findall("p:resources/p:presentationTable/p:presentation", NS)}
                     for language, root in resources.items()}

    # Every $(string.X) anywhere in the ADMX.
    for node in admx.iter():
        for attribute, text in node.attrib.items():
            sid = reference(text, "string")
            if sid is None:
                continue
            for language in LANGUAGES:
                if not strings[language].get(sid):
                    problems.append("string %s (%s of %s) has no text in %s" % (sid, attribute, node.get("name", node.tag.split("}")[1]), language))

    covered = set()
    for policy in admx.findall("p:policies/p:policy", NS):
        name = policy.get("name")
        if policy.get("class") != "Both":
            problems.append("policy %s is for %s only, not for the machine and the user" % (name, policy.get("class")))
        if policy.get("key") != POLICY_KEY:
            problems.append("policy %s writes under %s, not %s" % (name, policy.get("key"), POLICY_KEY))
        written = written_values(policy)
        if not written:
            problems.append("policy %s writes no value" % name)
        element_ids = []
        for value_name, kind, values, element_id in written:
            if element_id:
                element_ids.append(element_id)
            setting = by_value.get(value_name)
            if setting is None:
                problems.append("policy %s writes %s, which is no setting of the forwarder" % (name, value_name))
                continue
            covered.add(value_name)
            if value_name in general_of:
                problems.append("policy %s writes %s, a logs form: the policy is for %s, which wins over every "
                                "lower level's %s" % (name, value_name, general_of[value_name], value_name))
            if not setting.get("policy"):
                problems.append("policy %s writes %s, which no policy may fix" % (name, value_name))
            if kind != setting.get("regType"):
                problems.append("policy %s writes %s as %s; the forwarder reads it as %s" % (name, value_name, kind, setting.get("regType")))
            if values is not None and setting.get("type") == "enum" and sorted(values) != sorted(setting.get("values") or []):
                problems.append("policy %s offers %s for %s; the forwarder takes %s" % (name, ", ".join(values), value_name, ", ".join(setting.get("values") or [])))
        pid = reference(policy.get("presentation"), "presentation")
        if element_ids and pid is None:
            problems.append("policy %s has elements but no presentation" % name)
        if pid is not None:
            for language in LANGUAGES:
                presentation = presentations[language].get(pid)
                if presentation is None:
                    problems.append("presentation %s of policy %s is missing in %s" % (pid, name, language))
                    continue
                shown = {child.get("refId") for child in presentation}
                for element_id in element_ids:
                    if element_id not in shown:
                        problems.append("presentation %s in %s does not show element %s" % (pid, language, element_id))
                for child in presentation:
                    if child.get("refId") not in element_ids:
                        problems.append("presentation %s in %s shows %s, which policy %s does not have" % (pid, language, child.get("refId"), name))
                    label = "".join(child.itertext()).strip()
                    if not label and child.tag.split("}")[1] != "checkBox":
                        problems.append("presentation %s in %s has no label for %s" % (pid, language, child.get("refId")))

    for setting in settings:
        if setting["registry"] in general_of:
            continue  # the general form's policy covers it
        if setting.get("policy") and setting["registry"] not in covered:
            problems.append("setting %s may be fixed by a policy but has none" % setting["registry"])
    return problems


MANUAL_TABLE = "| policy (and setting) | English name | 中文名称 | registry type |"


def check_manual(text, folder):
    """What the manual's table of policies says otherwise than the templates in `folder`."""
    start = text.find(MANUAL_TABLE)
    if start < 0:
        return ["the manual has no table headed %s" % MANUAL_TABLE]
    rows = {}
    problems = []
    for line in text[start:].splitlines()[2:]:
        if not line.startswith("|"):
            break
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        name = cells[0].strip("`")
        if name in rows:
            problems.append("the manual lists policy %s twice" % name)
        rows[name] = cells[1:4]
    admx = ET.parse(os.path.join(folder, "zem.admx")).getroot()
    names = {language: {s.get("id"): (s.text or "").strip() for s in
                        ET.parse(os.path.join(folder, language, "zem.adml")).getroot().findall(
                            "p:resources/p:stringTable/p:string", NS)} for language in LANGUAGES}
    policies = admx.findall("p:policies/p:policy", NS)
    for policy in policies:
        name = policy.get("name")
        if name not in rows:
            problems.append("the manual's table has no row for policy %s" % name)
            continue
        english, chinese, kind = rows[name]
        sid = reference(policy.get("displayName"), "string")
        for shown, language in ((english, "en-US"), (chinese, "zh-CN")):
            if shown != names[language].get(sid):
                problems.append("the manual names policy %s \"%s\"; its %s name is \"%s\"" %
                                (name, shown, language, names[language].get(sid)))
        kinds = {written[1] for written in written_values(policy)}
        if kinds != {kind}:
            problems.append("the manual gives policy %s as %s; it writes %s" % (name, kind, ", ".join(sorted(kinds))))
    for name in sorted(set(rows) - {policy.get("name") for policy in policies}):
        problems.append("the manual lists policy %s, which the templates do not have" % name)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--settings", help="the settings listing as a file")
    source.add_argument("--zemctl", help="zemctl, to run 'forwarder config list --json'")
    parser.add_argument("--manual", help="the administrator's manual, whose table of policies is checked")
    parser.add_argument("folder")
    arguments = parser.parse_args()
    if arguments.settings:
        with open(arguments.settings, encoding="utf-8") as listing:
            settings = json.load(listing)
    else:
        settings = settings_listing(arguments.zemctl)
    problems = check(settings, arguments.folder)
    if arguments.manual and not problems:
        with open(arguments.manual, encoding="utf-8") as manual:
            problems = check_manual(manual.read(), arguments.folder)
    for problem in problems:
        print("policy templates: " + problem, file=sys.stderr)
    if problems:
        return 1
    print("policy templates: %d settings, each policy-able one with its policy in %s" % (len(settings), ", ".join(LANGUAGES)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
