#!/usr/bin/python3
"""A stand-in for Claude Code's permission prompts that redraws the way the real program does.

It shows a list of permission prompts one after the other, each in the real program's layout
(a full-width rule, the tool's header, dashed rules around what it wants to run or change, the
question and three numbered answers). Like the real program, it takes a while to redraw after
reading an answer (the delay), and it redraws the whole screen at the terminal's new width after
every resize, whether or not an answer is on its way.

Keys that come while an answer waits to be redrawn are read after the redraw, as the real
program reads them: a second key meant for the same prompt answers the next one. Every key it
takes is logged, one line each, to the log file:
    answer <prompt index> <key>     a digit that answers the prompt on screen
    stray <key>                     a digit with no prompt on screen
    skip <prompt index>             "g": the prompt goes unanswered (answered elsewhere)
and "shown <prompt index>" each time a prompt is first drawn.

Usage: redrawing_claude.py <script.json> <log file>
The script: {"delay_ms": 100, "prompts": [{"kind": "bash", "command": "npm test",
"about": "Run the tests"}, {"kind": "edit", "file": "notes.txt", "diff": ["-a", "+b"]}]}.
"""
import json
import os
import select
import signal
import sys
import termios
import time

SOLID = "\u2500"
DASHED = "\u254c"
CURSOR = "\u276f"


def main():
    script = json.load(open(sys.argv[1], encoding="utf-8"))
    log = open(sys.argv[2], "a", buffering=1, encoding="utf-8")
    delay = script.get("delay_ms", 0) / 1000.0
    prompts = script["prompts"]

    fd = sys.stdin.fileno()
    mode = termios.tcgetattr(fd)
    mode[3] &= ~(termios.ICANON | termios.ECHO)
    mode[6][termios.VMIN] = 1
    mode[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, mode)

    state = {"index": 0, "pending": None, "history": ["\u2733 Working on the task"], "resized": False,
             "keys": ""}
    shown = set()

    def on_resize(_signal, _frame):
        state["resized"] = True

    # The signal's byte on this pipe wakes the wait below, which would otherwise sleep through it.
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    signal.signal(signal.SIGWINCH, on_resize)

    def box(prompt, width):
        rule = SOLID * width
        dashes = DASHED * width
        if prompt["kind"] == "edit":
            header = ["Edit file", prompt["file"]]
            content = prompt.get("diff", [])
            question = "Do you want to make this edit to %s?" % prompt["file"]
            always = "Yes, allow all edits during this session (shift+tab)"
            tool = "Update(%s)" % prompt["file"]
        else:
            header = ["Bash command", prompt.get("about", "Run a command")]
            content = [prompt["command"]]
            question = "Do you want to proceed?"
            always = "Yes, and don't ask again for %s commands in this project" % prompt["command"].split()[0]
            tool = "Bash(%s)" % prompt["command"]
        lines = ["\u25cf " + tool, "  \u23bf  Waiting for permission\u2026", rule]
        lines += [" " + line for line in header]
        lines += [dashes] + ["   " + line for line in content] + [dashes]
        lines += [" " + question, " %s 1. Yes" % CURSOR, "   2. " + always,
                  "   3. No, and tell Claude what to do differently (esc)", "", " Esc to cancel \u00b7 Tab to amend"]
        return lines

    def draw():
        try:
            columns, rows = os.get_terminal_size(1)
        except OSError:
            columns, rows = 80, 24
        if state["index"] < len(prompts):
            bottom = box(prompts[state["index"]], columns)
        else:
            bottom = [SOLID * columns, "> ", SOLID * columns, "  ? for shortcuts"]
        lines = state["history"] + [""] + bottom
        lines = lines[-(rows - 1):]
        out = "\033[H\033[2J" + "\r\n".join(lines)
        os.write(1, out.encode("utf-8"))
        if state["index"] < len(prompts) and state["index"] not in shown:
            shown.add(state["index"])
            log.write("shown %d\n" % state["index"])

    def take_keys():
        while state["keys"] and state["pending"] is None:
            key, state["keys"] = state["keys"][0], state["keys"][1:]
            if key == "g" and state["index"] < len(prompts):
                log.write("skip %d\n" % state["index"])
                state["history"].append("\u25cf skipped %d" % state["index"])
                state["index"] += 1
                draw()
            elif not key.isdigit():
                continue
            elif state["index"] >= len(prompts):
                log.write("stray %s\n" % key)
            else:
                log.write("answer %d %s\n" % (state["index"], key))
                state["pending"] = (state["index"], key)
                state["deadline"] = time.monotonic() + delay

    def answer_done():
        index, key = state["pending"]
        state["pending"] = None
        prompt = prompts[index]
        what = prompt.get("command") or prompt.get("file")
        state["history"] += ["\u25cf %s" % what, "  \u23bf  done %d with %s" % (index, key)]
        state["index"] = index + 1
        draw()
        take_keys()

    draw()
    while True:
        timeout = None
        if state["pending"] is not None:
            timeout = max(0.0, state["deadline"] - time.monotonic())
        try:
            ready, _, _ = select.select([fd, wake_read], [], [], timeout)
        except InterruptedError:
            ready = []
        if wake_read in ready:
            os.read(wake_read, 64)
            ready.remove(wake_read)
        if state["resized"]:
            state["resized"] = False
            draw()
        if state["pending"] is not None and time.monotonic() >= state["deadline"]:
            answer_done()
        if not ready:
            continue
        data = os.read(fd, 256)
        if not data:
            return
        text = data.decode("utf-8", "replace")
        # Focus reports and other escape sequences the terminal sends are not answers.
        while "\033" in text:
            start = text.index("\033")
            end = start + 1
            while end < len(text) and not text[end].isalpha() and text[end] != "~":
                end += 1
            text = text[:start] + text[end + 1:]
        state["keys"] += text
        take_keys()

if __name__ == "__main__":
    try:
        main()
    except (KeyboardInterrupt, BrokenPipeError):
        pass
