// A stand-in for the Messages API on 127.0.0.1 that plays a scripted
// conversation. It answers every POST /v1/messages as a stream of server-sent
// events and appends each request to a JSON-lines log.
//
// Environment:
//   MOCK_PORT_FILE  where the chosen port is written once listening
//   MOCK_LOG        the request log (one JSON object per line, with the
//                   time it came in, "at", in milliseconds)
//   MOCK_SCRIPT     a JSON file: {"turns": [turn, ...]}; a turn is
//                   {"text": "..."}, {"bash": "command"} or
//                   {"tool": "Name", "input": {...}}; the n-th request
//                   that offers tools gets the n-th turn, later ones "done".
//                   With "agent_turns": [turn, ...] the requests of
//                   sub-agents (the client marks them in the system prompt
//                   with "cc_is_subagent=true") play those turns instead.
//                   In a turn's input, "@task@" stands for the id of the
//                   last background command or watch (Monitor) that the
//                   client reported started or named in a notice.
//                   A turn with "after": PATH is answered only once that
//                   file exists. A turn with "when": TEXT waits for a
//                   request whose last message holds TEXT: each request
//                   before it gets "noted" (a model woken by events that
//                   the case does not script one by one).
'use strict';
const fs = require('fs');
const http = require('http');

const script = process.env.MOCK_SCRIPT ? JSON.parse(fs.readFileSync(process.env.MOCK_SCRIPT, 'utf8')) : { turns: [] };
const log = process.env.MOCK_LOG;
let mainTurn = 0;
let agentTurn = 0;
let toolIds = 0;

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const [type, data] of events) res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
  res.end();
}

function reply(res, model, blocks, stopReason) {
  const usage = { input_tokens: 10, output_tokens: 5, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
  const events = [['message_start', { message: { id: 'msg_mock', type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage } }]];
  blocks.forEach((block, index) => {
    if (block.type === 'text') {
      events.push(['content_block_start', { index, content_block: { type: 'text', text: '' } }]);
      events.push(['content_block_delta', { index, delta: { type: 'text_delta', text: block.text } }]);
    } else {
      events.push(['content_block_start', { index, content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} } }]);
      events.push(['content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } }]);
    }
    events.push(['content_block_stop', { index }]);
  });
  events.push(['message_delta', { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 5 } }]);
  events.push(['message_stop', {}]);
  sse(res, events);
}

const server = http.createServer((req, res) => {
  let raw = '';
  req.on('data', (chunk) => { raw += chunk; });
  req.on('end', () => {
    let body = null;
    try { body = raw ? JSON.parse(raw) : null; } catch (e) { body = raw; }
    const url = new URL(req.url, 'http://127.0.0.1');
    if (log) fs.appendFileSync(log, JSON.stringify({ method: req.method, path: url.pathname, at: Date.now(), body }) + '\n');
    if (req.method !== 'POST' || url.pathname !== '/v1/messages') {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"type":"error","error":{"type":"not_found_error","message":"not found"}}');
      return;
    }
    const model = (body && body.model) || 'mock';
    const offersTools = body && Array.isArray(body.tools) && body.tools.length > 0;
    if (!offersTools) return reply(res, model, [{ type: 'text', text: 'ok' }], 'end_turn');
    const fromAgent = script.agent_turns !== undefined && JSON.stringify(body.system || '').includes('cc_is_subagent=true');
    const turns = fromAgent ? script.agent_turns : script.turns;
    const at = fromAgent ? agentTurn : mainTurn;
    let turn = turns[at] || { text: 'done' };
    const last = JSON.stringify(body.messages[body.messages.length - 1] || '');
    if (turn.when !== undefined && !last.includes(turn.when)) {
      turn = { text: 'noted' };
    } else if (fromAgent) {
      agentTurn++;
    } else {
      mainTurn++;
    }
    if (turn.after !== undefined && !fs.existsSync(turn.after)) {
      const wait = setInterval(() => {
        if (!fs.existsSync(turn.after)) return;
        clearInterval(wait);
        play(res, model, body, turn);
      }, 50);
      return;
    }
    play(res, model, body, turn);
  });
});

// Answers a request that offered tools with its turn, and logs that it did
// ({"played": stop reason}), so that a case can tell when the client is idle.
function play(res, model, body, turn) {
  const played = turn.tool !== undefined || turn.bash !== undefined ? 'tool_use' : 'end_turn';
  if (log) fs.appendFileSync(log, JSON.stringify({ played }) + '\n');
  if (turn.tool !== undefined) {
    const id = `toolu_mock${++toolIds}`;
    const tasks = [...JSON.stringify(body.messages).matchAll(/(?:running in background with ID: |Monitor started \(task |<task-id>)(\w+)/g)];
    const task = tasks.length ? tasks[tasks.length - 1][1] : '';
    const input = JSON.parse(JSON.stringify(turn.input).replaceAll('@task@', task));
    return reply(res, model, [{ type: 'text', text: 'using ' + turn.tool }, { type: 'tool_use', id, name: turn.tool, input }], 'tool_use');
  }
  if (turn.bash !== undefined) {
    const id = `toolu_mock${++toolIds}`;
    return reply(res, model, [{ type: 'text', text: 'running' }, { type: 'tool_use', id, name: 'Bash', input: { command: turn.bash, description: 'scripted' } }], 'tool_use');
  }
  reply(res, model, [{ type: 'text', text: turn.text }], 'end_turn');
}

server.listen(0, '127.0.0.1', () => {
  if (process.env.MOCK_PORT_FILE) fs.writeFileSync(process.env.MOCK_PORT_FILE, String(server.address().port));
});
