#!/usr/bin/python3
"""What a screen reader finds in one program, read over the desktop's accessibility bus (AT-SPI).

Runs against the accessibility bus of DBUS_SESSION_BUS_ADDRESS and addresses the program by its
process id. Commands:

  tree PID                      the program's showing windows as JSON (role, name, states,
                                "labelled by" names, actions, selected children, children)
  choose PID LABEL ENTRY        in the showing selector labelled LABEL, selects the list entry
                                ENTRY, as a screen reader's "select" does
  select PID LIST ITEM          selects the item ITEM of the showing list named LIST
  press PID BUTTON              runs the "Press" action of the showing button named BUTTON

Exit status 0 on success; 1 with a message on standard error otherwise.
"""

import json
import sys
import time

import pyatspi

MAX_DEPTH = 30


def find_application(pid, wait_seconds=60):
    deadline = time.monotonic() + wait_seconds
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for application in desktop:
            try:
                if application is not None and application.get_process_id() == pid:
                    return application
            except Exception:  # an application that went away while listed
                continue
        if time.monotonic() > deadline:
            raise SystemExit("no accessible application with process id %d" % pid)
        time.sleep(0.2)


def states(accessible):
    state = accessible.getState()
    names = {
        "focusable": pyatspi.STATE_FOCUSABLE,
        "focused": pyatspi.STATE_FOCUSED,
        "showing": pyatspi.STATE_SHOWING,
        "visible": pyatspi.STATE_VISIBLE,
        "enabled": pyatspi.STATE_ENABLED,
        "selected": pyatspi.STATE_SELECTED,
        "active": pyatspi.STATE_ACTIVE,
    }
    return sorted(name for name, value in names.items() if state.contains(value))


def labelled_by(accessible):
    names = []
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def actions(accessible):
    try:
        action = accessible.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def describe(accessible, depth=0):
    node = {
        "role": accessible.getRoleName(),
        "name": accessible.name or "",
        "states": states(accessible),
        "labelledBy": labelled_by(accessible),
        "actions": actions(accessible),
        "children": [],
    }
    if depth < MAX_DEPTH:
        for child in accessible:
            if child is not None:
                node["children"].append(describe(child, depth + 1))
    return node


def showing_windows(application):
    return [w for w in application if w is not None and w.getState().contains(pyatspi.STATE_SHOWING)]


def find_showing(application, predicate):
    def walk(accessible, depth):
        if predicate(accessible) and accessible.getState().contains(pyatspi.STATE_SHOWING):
            return accessible
        if depth >= MAX_DEPTH:
            return None
        for child in accessible:
            if child is not None:
                found = walk(child, depth + 1)
                if found is not None:
                    return found
        return None

    for window in showing_windows(application):
        found = walk(window, 0)
        if found is not None:
            return found
    raise SystemExit("nothing showing matches")


def do_action(accessible, name):
    action = accessible.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == name:
            if not action.doAction(i):
                raise SystemExit("the action %s was refused" % name)
            return
    raise SystemExit("no action %s on %s %r" % (name, accessible.getRoleName(), accessible.name))


def select_item(container, item_name):
    """Selects the named item of a list through the item's own toggle action."""
    for item in container:
        if item is not None and item.name == item_name:
            do_action(item, "Toggle")
            return
    raise SystemExit("no item %r in %r" % (item_name, container.name))


def main(argv):
    command, pid = argv[1], int(argv[2])
    application = find_application(pid)
    if command == "tree":
        print(json.dumps([describe(w) for w in showing_windows(application)], ensure_ascii=False))
    elif command == "choose":
        label, entry = argv[3], argv[4]
        box = find_showing(application, lambda a: a.getRole() == pyatspi.ROLE_COMBO_BOX
                           and label in labelled_by(a))
        lists = [c for c in box if c is not None and c.getRole() == pyatspi.ROLE_LIST]
        if not lists:
            raise SystemExit("the selector %r has no list" % label)
        select_item(lists[0], entry)
    elif command == "select":
        list_name, item = argv[3], argv[4]
        select_item(find_showing(application, lambda a: a.getRole() == pyatspi.ROLE_LIST
                                 and a.name == list_name), item)
    elif command == "press":
        button = find_showing(application, lambda a: a.getRole() == pyatspi.ROLE_PUSH_BUTTON
                              and a.name == argv[3])
        do_action(button, "Press")
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
