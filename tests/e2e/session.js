// A user at a Claude Code session, for the cases that need one: runs the
// client given after "--" in stream-json mode, hands it each line of this
// process's standard input as one prompt, and answers its permission
// requests as a user would: every tool allowed, and a question of
// AskUserQuestion answered with the option labelled E2E_ANSWER. The client's
// own output lines are copied to standard output; the client's input ends
// when this process's input does, and its exit status is this one's.
'use strict';
const { spawn } = require('child_process');
const readline = require('readline');

const args = process.argv.slice(process.argv.indexOf('--') + 1);
const client = spawn(args[0], [...args.slice(1), '-p', '--input-format', 'stream-json',
  '--output-format', 'stream-json', '--verbose', '--permission-prompt-tool', 'stdio'],
{ stdio: ['pipe', 'pipe', 'inherit'] });

function send(message) { client.stdin.write(JSON.stringify(message) + '\n'); }

function answer(request) {
  const input = request.input || {};
  if (request.tool_name !== 'AskUserQuestion') return { behavior: 'allow', updatedInput: input };
  const answers = {};
  for (const q of input.questions || []) {
    const chosen = (q.options || []).find((o) => o.label === process.env.E2E_ANSWER);
    if (!chosen) return { behavior: 'deny', message: `no option labelled ${process.env.E2E_ANSWER}` };
    answers[q.question] = chosen.label;
  }
  return { behavior: 'allow', updatedInput: { ...input, answers } };
}

readline.createInterface({ input: client.stdout }).on('line', (line) => {
  process.stdout.write(line + '\n');
  let message;
  try { message = JSON.parse(line); } catch (e) { return; }
  if (message.type !== 'control_request' || !message.request) return;
  const response = message.request.subtype === 'can_use_tool' ? answer(message.request) : {};
  send({ type: 'control_response', response: { subtype: 'success', request_id: message.request_id, response } });
});
readline.createInterface({ input: process.stdin })
  .on('line', (prompt) => send({ type: 'user', message: { role: 'user', content: prompt } }))
  .on('close', () => client.stdin.end());
client.on('exit', (code, signal) => process.exit(signal ? 1 : code));
