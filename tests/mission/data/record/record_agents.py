#!/usr/bin/python3
"""Records the screens and the transcripts of the real agent programs for the test fixtures.

A one-off tool, never run by the test suite. It starts a small fake model API on 127.0.0.1,
runs the agent program in a pseudo terminal under a scratch home, drives it to one screen per
scenario and writes the bytes the program printed until then (the fixture is those bytes fed
to a fresh screen of the same size).

    /usr/bin/python3 record_agents.py <claude program> <codex program> <output folder>

A fourth argument records one screen only: "claude-<word>" the prompt screen of one word of
TOOL_CALLS (claude_<word>.bin), "claude-api429" the API key's rate limit, "codex" Codex's
usage limit.

With the mode "codex-submit" it records the first prompt of a new Codex session typed before the
program is ready, as a launch with "Send automatically" types it: the carriage return is dropped
and the text waits in the input line (codex_prompt_unsent.bin); the carriage return sent again
submits it (codex_prompt_working.bin, the prompt in the history above an empty input line) and
the answer comes (codex_prompt_answered.bin):

    /usr/bin/python3 record_agents.py <claude program> <codex program> <output folder> codex-submit

With the mode "transcripts" it drives one short session of each program instead (a shell
command, a file edit, a failing command, a long answer; the fake API reports fixed token
counts) and copies the transcript files the programs wrote into the output folder, which then
stands for a home folder (.claude/projects/..., .codex/sessions/...):

    /usr/bin/python3 record_agents.py <claude program> <codex program> <output home> transcripts

Nothing here talks to a real service: the programs get the fake API's address and made-up keys.
"""
import json
import os
import pty
import re
import select
import shutil
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

COLUMNS, ROWS = 100, 30
CODEX_ROWS = 20
SCRATCH = "/tmp/rec"
HOME = SCRATCH + "/home"
PROJECT = SCRATCH + "/proj"
API_KEY = "sk-ant-api03-fake-key-0123456789"

# The tool call the fake API answers with, by the word that the typed prompt starts with.
TOOL_CALLS = {
    "bash": ("Bash", {"command": "rm -rf build", "description": "Remove the build folder"}),
    "multiline": ("Bash", {"command": "git add -A &&\n  git commit -m 'wip' &&\n  git push origin main",
                           "description": "Commit and push"}),
    "edit": ("Edit", {"file_path": PROJECT + "/notes.txt", "old_string": "alpha", "new_string": "omega"}),
    "write": ("Write", {"file_path": PROJECT + "/hello.py", "content": "print('hello')\nprint('again')\n"}),
    "fetch": ("WebFetch", {"url": "https://example.com/docs", "prompt": "Summarise the page"}),
    "read": ("Read", {"file_path": "/etc/hostname"}),
    # Long or multi-line commands, which the program shows in a block with a bar gutter ("continued"
    # also gets a warning: the program drops the "cd" into the project and cannot check the
    # backslashes).
    "heredoc": ("Bash", {"command": "cat > release.sh <<'EOF'\n#!/bin/sh\nset -e\ngit tag v1.0\n"
                                    "git push origin main --tags\nEOF",
                         "description": "Write the release script"}),
    "continued": ("Bash", {"command": "cd /tmp/rec/proj && \\\n  git add -A && \\\n  git commit -m 'release' && \\\n"
                                      "  git push origin main",
                           "description": "Commit and push the release"}),
    "longline": ("Bash", {"command": "git -c user.name='Release Bot' -c user.email=release@example.com commit --allow-empty "
                                     "-m 'Release the next version of the project' && git push origin main",
                          "description": "Commit and push the release"}),
    # Commands that the program cannot check, with a warning between the block and the question.
    "cdpush": ("Bash", {"command": "cd /tmp/rec/proj/site && git add -A && git commit -m 'Release the next version of the "
                                   "site now' && git push origin main",
                        "description": "Push the site"}),
    "nested": ("Bash", {"command": "echo $(git rev-parse HEAD) && git push origin main", "description": "Push the head"}),
}

# The turns of a recorded transcript, by the word that the typed prompt starts with: a tool call
# (whose result the program sends back) or, for "explain", a long answer.
TRANSCRIPT_CALLS = {
    "run": ("Bash", {"command": "cat notes.txt && seq 1 150", "description": "Show the notes and count"}),
    "change": ("Edit", {"file_path": PROJECT + "/notes.txt", "old_string": "alpha", "new_string": "omega"}),
    "break": ("Bash", {"command": "cat missing.txt", "description": "Read the missing file"}),
}
LONG_ANSWER = " ".join(f"Point {n}: the notes file lists the words of the project, one a line." for n in range(1, 41))
# The token counts the fake API reports for every streamed answer while recording transcripts.
TRANSCRIPT_USAGE = {"input_tokens": 1200, "cache_creation_input_tokens": 300, "cache_read_input_tokens": 4000,
                    "output_tokens": 1}
TRANSCRIPT_OUTPUT_TOKENS = 57

state = {"mode": "tool", "reset": 0}


def sse(handler, events):
    handler.send_response(200)
    handler.send_header("content-type", "text/event-stream")
    handler.send_header("cache-control", "no-cache")
    handler.end_headers()
    for name, data in events:
        if name == "sleep":
            time.sleep(data)
            continue
        handler.wfile.write(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode())
        handler.wfile.flush()


def transcript_mode():
    return state["mode"] == "transcript"


def message_start():
    state["messages"] = state.get("messages", 0) + 1
    usage = dict(TRANSCRIPT_USAGE) if transcript_mode() else {"input_tokens": 12, "output_tokens": 1}
    return ("message_start", {"type": "message_start", "message": {
        "id": f"msg_fake{state['messages']:03d}", "type": "message", "role": "assistant",
        "model": "claude-sonnet-4-5", "content": [], "stop_reason": None, "stop_sequence": None,
        "usage": usage}})


def final_usage(output_tokens):
    return {"output_tokens": TRANSCRIPT_OUTPUT_TOKENS if transcript_mode() else output_tokens}


def text_events(text, pause=0.0):
    events = [message_start(),
              ("content_block_start", {"type": "content_block_start", "index": 0,
                                       "content_block": {"type": "text", "text": ""}})]
    for word in text.split(" "):
        events.append(("content_block_delta", {"type": "content_block_delta", "index": 0,
                                               "delta": {"type": "text_delta", "text": word + " "}}))
        if pause:
            events.append(("sleep", pause))
    events += [("content_block_stop", {"type": "content_block_stop", "index": 0}),
               ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                  "usage": final_usage(20)}),
               ("message_stop", {"type": "message_stop"})]
    return events


def tool_events(name, arguments):
    return [message_start(),
            ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
                "type": "tool_use", "id": f"toolu_fake{state['messages']:03d}", "name": name, "input": {}}}),
            ("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
                "type": "input_json_delta", "partial_json": json.dumps(arguments)}}),
            ("content_block_stop", {"type": "content_block_stop", "index": 0}),
            ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": None},
                               "usage": final_usage(30)}),
            ("message_stop", {"type": "message_stop"})]


def last_user_text(body):
    for message in reversed(body.get("messages", [])):
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            return content
        for block in content or []:
            if block.get("type") == "tool_result":
                return "<tool_result>"
        texts = [block.get("text", "") for block in content or [] if block.get("type") == "text"]
        if texts:
            return texts[-1]
    return ""


class FakeApi(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", "0"))) or b"{}")
        if not self.path.startswith("/v1/messages") or self.path.startswith("/v1/messages/count_tokens"):
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.end_headers()
            self.wfile.write(b'{"input_tokens": 12}')
            return
        prompt = last_user_text(body).strip()
        if state["mode"] == "api-429":
            return self.refuse({"retry-after": "1"}, "Your API key has exceeded its rate limit. Please try again later.")
        if state["mode"] == "usage-limit":
            return self.refuse({"anthropic-ratelimit-unified-status": "rejected",
                                "anthropic-ratelimit-unified-reset": str(state["reset"]),
                                "anthropic-ratelimit-unified-representative-claim": "five_hour"},
                               "Usage limit reached")
        if not body.get("stream"):
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.end_headers()
            self.wfile.write(json.dumps({"id": "msg_fake", "type": "message", "role": "assistant",
                                         "model": "claude-sonnet-4-5",
                                         "content": [{"type": "text", "text": "Fake title"}],
                                         "stop_reason": "end_turn", "stop_sequence": None,
                                         "usage": {"input_tokens": 5, "output_tokens": 2}}).encode())
            return
        word = prompt.split(" ")[0].lower() if prompt else ""
        if transcript_mode():
            if prompt != "<tool_result>" and word in TRANSCRIPT_CALLS:
                return sse(self, tool_events(*TRANSCRIPT_CALLS[word]))
            if prompt != "<tool_result>" and word == "explain":
                return sse(self, text_events(LONG_ANSWER))
            return sse(self, text_events("Done. Here is the list:\n1. first item\n2. second item"))
        if prompt == "<tool_result>" or word not in TOOL_CALLS and word != "slow":
            return sse(self, text_events("Done. Here is the list:\n1. first item\n2. second item"))
        if word == "slow":
            return sse(self, text_events("Thinking about it for a while " * 4, pause=0.5))
        return sse(self, tool_events(*TOOL_CALLS[word]))

    def refuse(self, headers, message):
        self.send_response(429)
        self.send_header("content-type", "application/json")
        for key, value in headers.items():
            self.send_header(key, value)
        self.end_headers()
        error = {"type": "rate_limit_error"}
        if message:
            error["message"] = message
        self.wfile.write(json.dumps({"type": "error", "error": error}).encode())


class CodexApi(BaseHTTPRequestHandler):
    """The Responses API: every request hits the usage limit."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        self.send_response(429)
        self.send_header("content-type", "application/json")
        self.end_headers()
        self.wfile.write(json.dumps({"error": {"type": "usage_limit_reached", "message": "The usage limit has been reached",
                                               "plan_type": "plus", "resets_in_seconds": 7380}}).encode())


# Codex's answers while recording a transcript: the shell call for a prompt's first word, or a
# patch, with fixed token counts in every completed response.
CODEX_USAGE = {"input_tokens": 2400, "input_tokens_details": {"cached_tokens": 1800}, "output_tokens": 75,
               "output_tokens_details": {"reasoning_tokens": 20}, "total_tokens": 2475}
CODEX_COMMANDS = {"run": "cat notes.txt && seq 1 150", "break": "cat missing.txt"}
CODEX_PATCH = ("*** Begin Patch\n*** Update File: notes.txt\n@@\n-alpha\n+omega\n beta\n*** End Patch\n")


def codex_last_input(body):
    """("output", None) after a tool call's output, else ("prompt", the user's last text)."""
    for item in reversed(body.get("input", [])):
        if item.get("type", "").endswith("_output"):
            return "output", None
        if item.get("type") == "message" and item.get("role") == "user":
            texts = [part.get("text", "") for part in item.get("content", []) if isinstance(part, dict)]
            return "prompt", (texts[-1] if texts else "")
    return "prompt", ""


class CodexTranscriptApi(BaseHTTPRequestHandler):
    """The Responses API that Codex speaks, streamed, answering as CODEX_COMMANDS says."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(404)
        self.end_headers()

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", "0"))) or b"{}")
        with open(SCRATCH + "/codex-requests.jsonl", "a") as log:
            log.write(json.dumps(body) + "\n")
        state["responses"] = state.get("responses", 0) + 1
        number = state["responses"]
        tools = {tool.get("name"): tool for tool in body.get("tools", []) if isinstance(tool, dict)}
        kind, prompt = codex_last_input(body)
        word = prompt.strip().split(" ")[0].lower() if prompt else ""
        if kind == "prompt" and word == "slow":
            return self.slow_answer(number)
        if kind == "prompt" and word in CODEX_COMMANDS:
            item = self.shell_call(tools, CODEX_COMMANDS[word], number)
        elif kind == "prompt" and word == "change":
            item = self.patch_call(tools, number)
        else:
            text = LONG_ANSWER if word == "explain" else "Done. Here is the list:\n1. first item\n2. second item"
            item = {"type": "message", "role": "assistant", "id": f"msg_{number:03d}",
                    "content": [{"type": "output_text", "text": text, "annotations": []}]}
        response = {"id": f"resp_{number:03d}", "object": "response", "status": "completed", "model": "fake-model"}
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.end_headers()
        events = [("response.created", {"type": "response.created", "response": {**response, "status": "in_progress"}})]
        if item["type"] == "message":
            events.append(("response.output_text.delta", {"type": "response.output_text.delta", "item_id": item["id"],
                                                          "output_index": 0, "content_index": 0,
                                                          "delta": item["content"][0]["text"]}))
        events += [("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}),
                   ("response.completed", {"type": "response.completed",
                                           "response": {**response, "output": [item], "usage": CODEX_USAGE}})]
        self.stream(events)

    def stream(self, events):
        """Writes the events of a streamed response; ("sleep", seconds) pauses between two."""
        for name, data in events:
            if name == "sleep":
                time.sleep(data)
                continue
            self.wfile.write(f"event: {name}\ndata: {json.dumps(data)}\n\n".encode())
            self.wfile.flush()

    def slow_answer(self, number):
        """An answer streamed over a few seconds, so that the program is seen working."""
        item_id = f"msg_{number:03d}"
        response = {"id": f"resp_{number:03d}", "object": "response", "status": "in_progress", "model": "fake-model"}
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.end_headers()
        events = [("response.created", {"type": "response.created", "response": response})]
        words = "Thinking about it for a while, then a little longer, and then done slowly.".split(" ")
        for word in words:
            events += [("sleep", 0.5), ("response.output_text.delta", {
                "type": "response.output_text.delta", "item_id": item_id, "output_index": 0, "content_index": 0,
                "delta": word + " "})]
        item = {"type": "message", "role": "assistant", "id": item_id,
                "content": [{"type": "output_text", "text": " ".join(words), "annotations": []}]}
        events += [("response.output_item.done", {"type": "response.output_item.done", "output_index": 0, "item": item}),
                   ("response.completed", {"type": "response.completed", "response": {
                       **response, "status": "completed", "output": [item], "usage": CODEX_USAGE}})]
        self.stream(events)

    @staticmethod
    def shell_call(tools, command, number):
        name = next((candidate for candidate in ("shell_command", "shell", "exec_command") if candidate in tools), "shell")
        arguments = {"command": command} if name != "shell" else {"command": ["bash", "-lc", command]}
        if name == "exec_command":
            arguments = {"cmd": command}
        return {"type": "function_call", "id": f"fc_{number:03d}", "call_id": f"call_{number:03d}", "name": name,
                "arguments": json.dumps(arguments)}

    @staticmethod
    def patch_call(tools, number):
        tool = tools.get("apply_patch")
        if tool and tool.get("type") == "custom":
            return {"type": "custom_tool_call", "id": f"ctc_{number:03d}", "call_id": f"call_{number:03d}",
                    "name": "apply_patch", "input": CODEX_PATCH}
        if tool:
            return {"type": "function_call", "id": f"fc_{number:03d}", "call_id": f"call_{number:03d}",
                    "name": "apply_patch", "arguments": json.dumps({"input": CODEX_PATCH})}
        return CodexTranscriptApi.shell_call(tools, "apply_patch <<'EOF'\n" + CODEX_PATCH + "EOF", number)


class Terminal:
    """One program in a pseudo terminal; every byte it prints is kept."""

    def __init__(self, argv, env, cwd, rows=ROWS):
        self.output = bytearray()
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(cwd)
            os.execve(argv[0], argv, env)
        self.pid, self.fd = pid, fd
        import fcntl, struct, termios
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, COLUMNS, 0, 0))

    def pump(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    return
                self.output += chunk
                # Answer the cursor position request the way a terminal does.
                if b"\x1b[6n" in chunk:
                    os.write(self.fd, b"\x1b[1;1R")

    def plain(self):
        spaced = re.sub(rb"\x1b\[[0-9]*[GC]", b" ", self.output)
        return re.sub(rb"\x1b\[[0-9;?<>=]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(\x07|\x1b\\)", b"", spaced).decode("utf-8", "replace")

    def wait_for(self, pattern, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            self.pump(0.2)
            if re.search(pattern, self.plain()):
                self.pump(1.5)  # let the redraws settle
                return True
        raise SystemExit(f"timed out waiting for {pattern!r}; screen so far:\n{self.plain()[-3000:]}")

    def wait_idle(self, seconds=40):
        """Waits for the input box, declining the offer of auto mode on the way."""
        end = time.time() + seconds
        declined = 0
        while time.time() < end:
            self.pump(0.2)
            text = self.plain()
            offer = text.rfind("auto mode your default")
            if offer > declined:
                self.pump(0.5)
                os.write(self.fd, b"\x1b")
                declined = offer
                continue
            if re.search(IDLE, text[declined:]):
                self.pump(1.5)
                return True
        raise SystemExit(f"timed out waiting for the input box; screen so far:\n{self.plain()[-3000:]}")

    def type(self, text):
        for character in text:
            os.write(self.fd, character.encode())
            self.pump(0.02)

    def save(self, folder, name):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(bytes(self.output))
        print(f"{name}: {len(self.output)} bytes")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except OSError:
            pass


def fresh_home(trusted):
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(HOME + "/.claude")
    os.makedirs(PROJECT)
    with open(PROJECT + "/notes.txt", "w") as notes:
        notes.write("alpha\nbeta\n")
    with open(HOME + "/.claude/settings.json", "w") as settings:
        json.dump({"permissions": {"defaultMode": "default"}}, settings)
    project = {"hasTrustDialogAccepted": trusted, "hasCompletedProjectOnboarding": True}
    with open(HOME + "/.claude.json", "w") as config:
        json.dump({"hasCompletedOnboarding": True, "theme": "dark", "numStartups": 3,
                   "customApiKeyResponses": {"approved": [API_KEY[-20:]], "rejected": []},
                   "projects": {PROJECT: project}}, config)


def claude_environment(port, subscription):
    env = {"HOME": HOME, "PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "COLORTERM": "truecolor",
           "LANG": "C.UTF-8", "USER": "user", "SHELL": "/bin/bash",
           "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{port}", "DISABLE_AUTOUPDATER": "1",
           "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "DISABLE_TELEMETRY": "1",
           "CLAUDE_CODE_MAX_RETRIES": "0"}
    if subscription:
        env["CLAUDE_CODE_OAUTH_TOKEN"] = "sk-ant-oat01-fake-subscription-token"
    else:
        env["ANTHROPIC_API_KEY"] = API_KEY
    return env


IDLE = r"for shortcuts|\? for"


def record_claude(program, folder, port, only):
    def start(trusted=True, subscription=False):
        fresh_home(trusted)
        return Terminal([program], claude_environment(port, subscription), PROJECT)

    def rate_limited_after_a_talk():
        # A few replies first, so that the error stands right above the input box as it does
        # in a session under way.
        state["mode"] = "tool"
        terminal = start()
        terminal.wait_idle()
        for turn in range(1, 4):
            terminal.type("tell me\r")
            terminal.wait_for(r"(second item[\s\S]*){%d}" % turn)
        state["mode"] = "api-429"
        terminal.type("hello\r")
        terminal.wait_for(r"(?i)rate limit|429", 90)
        terminal.save(folder, "claude_api_rate_limit.bin")
        terminal.close()

    def prompt_screen(word):
        state["mode"] = "tool"
        terminal = start()
        terminal.wait_idle()
        terminal.type(f"{word} please\r")
        terminal.wait_for(r"Do you want|Would you like")
        terminal.save(folder, f"claude_{word}.bin")
        terminal.close()

    if only == "claude-api429":
        rate_limited_after_a_talk()
        return
    if only.removeprefix("claude-") in TOOL_CALLS:
        prompt_screen(only.removeprefix("claude-"))
        return

    terminal = start(trusted=False)
    terminal.wait_for(r"trust")
    terminal.save(folder, "claude_trust.bin")
    terminal.close()

    terminal = start()
    terminal.wait_idle()
    terminal.save(folder, "claude_idle.bin")
    terminal.close()

    for word in TOOL_CALLS:
        prompt_screen(word)

    terminal = start()
    terminal.wait_idle()
    terminal.type("slow please\r")
    terminal.wait_for(r"esc to interrupt|Thinking about")
    terminal.save(folder, "claude_working.bin")
    terminal.close()

    terminal = start()
    terminal.wait_idle()
    terminal.type("tell me\r")
    terminal.wait_for(r"second item")
    terminal.save(folder, "claude_reply_list.bin")
    terminal.close()

    rate_limited_after_a_talk()

    state["mode"] = "usage-limit"
    # 01:54 UTC of the next day: the notice shows it on the program's own clock.
    now = int(time.time())
    state["reset"] = now - now % 86400 + 86400 + 1 * 3600 + 54 * 60
    terminal = start(subscription=True)
    terminal.wait_idle()
    terminal.type("hello\r")
    terminal.wait_for(r"(?i)limit", 90)
    terminal.save(folder, "claude_usage_limit.bin")
    terminal.close()


def transcript_files(root):
    found = []
    for folder, _, names in os.walk(root):
        found += [os.path.join(folder, name) for name in names if name.endswith(".jsonl")]
    return sorted(found)


def transcript_text(root):
    text = ""
    for file in transcript_files(root):
        with open(file, encoding="utf-8", errors="replace") as transcript:
            text += transcript.read()
    return text


def wait_for_transcript(terminal, root, pattern, count, seconds=60):
    """Pumps the terminal until the transcripts under `root` hold `pattern` `count` times."""
    end = time.time() + seconds
    while time.time() < end:
        terminal.pump(0.3)
        if len(re.findall(pattern, transcript_text(root))) >= count:
            terminal.pump(2)  # let the program finish writing the turn
            return
    raise SystemExit(f"timed out waiting for {pattern!r} x{count} in {root}; screen so far:\n{terminal.plain()[-3000:]}")


def keep_transcripts(root, out):
    """Copies every transcript file under `root` (a scratch home) to the same place under `out`."""
    for file in transcript_files(root):
        target = os.path.join(out, os.path.relpath(file, HOME))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(file, target)
        print(f"{os.path.relpath(target, out)}: {os.path.getsize(target)} bytes")


# The prompts of a recorded session, each with the text that ends its turn in the transcript.
TRANSCRIPT_PROMPTS = [
    ("run the listing please", "second item"),
    ("change alpha to omega in the notes", "second item"),
    ("break something: read the missing file", "second item"),
    ("explain the notes file at length", "Point 40"),
]


def record_claude_transcript(program, out, port):
    state["mode"] = "transcript"
    fresh_home(True)
    with open(HOME + "/.claude/settings.json", "w") as settings:
        json.dump({"permissions": {"defaultMode": "default", "allow": ["Bash", "Edit", "Read"]}}, settings)
    terminal = Terminal([program], claude_environment(port, False), PROJECT)
    terminal.wait_idle()
    root = HOME + "/.claude/projects"
    counts = {}
    for prompt, done in TRANSCRIPT_PROMPTS:
        terminal.type(prompt + "\r")
        counts[done] = counts.get(done, 0) + 1
        wait_for_transcript(terminal, root, re.escape(done), counts[done])
    terminal.close()
    keep_transcripts(root, out)


def codex_home(port):
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(HOME + "/.codex")
    os.makedirs(PROJECT)
    with open(PROJECT + "/notes.txt", "w") as notes:
        notes.write("alpha\nbeta\n")
    with open(HOME + "/.codex/config.toml", "w") as config:
        config.write('model = "fake-model"\nmodel_provider = "fake"\napproval_policy = "never"\n'
                     'sandbox_mode = "danger-full-access"\n\n[model_providers.fake]\n'
                     f'name = "Fake"\nbase_url = "http://127.0.0.1:{port}/v1"\nenv_key = "FAKE_API_KEY"\n'
                     'wire_api = "responses"\nrequest_max_retries = 0\nstream_max_retries = 0\n\n'
                     f'[projects."{PROJECT}"]\ntrust_level = "trusted"\n')
    return {"HOME": HOME, "CODEX_HOME": HOME + "/.codex", "PATH": "/usr/bin:/bin", "TERM": "xterm-256color",
            "LANG": "C.UTF-8", "USER": "user", "SHELL": "/bin/bash", "FAKE_API_KEY": "fake-key"}


def record_codex_transcript(program, out, port):
    env = codex_home(port)
    # Without its background server, which would outlive the recording.
    terminal = Terminal([program, "--no-daemon"], env, PROJECT)
    terminal.pump(8)
    root = HOME + "/.codex/sessions"
    counts = {}
    for prompt, done in TRANSCRIPT_PROMPTS:
        terminal.type(prompt + "\r")
        counts[done] = counts.get(done, 0) + 1
        wait_for_transcript(terminal, root, re.escape(done), counts[done])
    terminal.close()
    keep_transcripts(root, out)


def record_codex(program, folder, port):
    shutil.rmtree(SCRATCH, ignore_errors=True)
    os.makedirs(HOME + "/codex")
    os.makedirs(PROJECT)
    with open(HOME + "/codex/config.toml", "w") as config:
        config.write('model = "fake-model"\nmodel_provider = "fake"\n\n[model_providers.fake]\n'
                     f'name = "Fake"\nbase_url = "http://127.0.0.1:{port}/v1"\nenv_key = "FAKE_API_KEY"\n'
                     'wire_api = "responses"\nrequest_max_retries = 0\nstream_max_retries = 0\n\n'
                     f'[projects."{PROJECT}"]\ntrust_level = "trusted"\n')
    env = {"HOME": HOME, "CODEX_HOME": HOME + "/codex", "PATH": "/usr/bin:/bin", "TERM": "xterm-256color",
           "LANG": "C.UTF-8", "USER": "user", "FAKE_API_KEY": "fake-key"}
    # A short pane: the notice then lies among the last lines, as it does in a session under way.
    terminal = Terminal([program, "--no-daemon"], env, PROJECT, rows=CODEX_ROWS)
    terminal.pump(8)
    terminal.type("hello\r")
    terminal.wait_for(r"(?i)usage limit|limit", 60)
    terminal.save(folder, "codex_usage_limit.bin")
    terminal.close()


# The first prompt of the session: "slow" makes the fake API answer over a few seconds.
SUBMIT_PROMPT = "slow down and summarise the notes file for me"


def record_codex_submit(program, folder, port):
    env = codex_home(port)
    terminal = Terminal([program, "--no-daemon"], env, PROJECT, rows=CODEX_ROWS)
    # Typed before the program has drawn anything: the text is kept, the carriage return lost.
    terminal.pump(0.3)
    os.write(terminal.fd, (SUBMIT_PROMPT + "\r").encode())
    # Ready once the status line names the model.
    terminal.wait_for(r"fake-model")
    terminal.save(folder, "codex_prompt_unsent.bin")
    terminal.type("\r")
    terminal.wait_for(r"esc to interrupt")
    terminal.save(folder, "codex_prompt_working.bin")
    terminal.wait_for(r"Worked for")
    terminal.save(folder, "codex_prompt_answered.bin")
    terminal.close()


def serve(handler):
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


if __name__ == "__main__":
    claude, codex, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    only = sys.argv[4] if len(sys.argv) > 4 else "all"
    if only in ("transcripts", "claude-transcript"):
        record_claude_transcript(claude, out, serve(FakeApi))
    if only in ("transcripts", "codex-transcript"):
        record_codex_transcript(codex, out, serve(CodexTranscriptApi))
    if only in ("transcripts", "claude-transcript", "codex-transcript"):
        sys.exit(0)
    if only.startswith("claude") or only == "all":
        record_claude(claude, out, serve(FakeApi), only)
    if only in ("all", "codex"):
        record_codex(codex, out, serve(CodexApi))
    if only in ("all", "codex-submit"):
        record_codex_submit(codex, out, serve(CodexTranscriptApi))
