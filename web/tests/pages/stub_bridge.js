// A stand-in for the program's command bridge, installed into the page before
// any of its scripts run. It answers commands from a table, enforces the
// window grants, records every call and queues events until the page listens,
// as the framework does. Tests drive it through `window.__stub`.
//
// Installed as `(STUB)(config)`; config: {
//   contract: the page contract (grants and argument readers of the core),
//   answers: {cmd: {result} | {error} | {manual: true}},   // overrides
//   greeting: {answerWindow?, eventWindow?, sendEvent?: boolean},
//   onListen: {event: [payload, ...]},                       // sent once the page listens
// }
(config) => {
  const label = location.pathname.startsWith('/windows/session/') ? 'session' : 'opening';
  // The grants and argument readers come from the core's own command table
  // (the page contract the build writes), never from a list of this file's.
  const contract = config.contract;
  const granted = new Set(
    Object.entries(contract.grants)
      .filter(([, labels]) => labels.includes(label))
      .map(([cmd]) => cmd),
  );

  // How the core's JSON reader names a value it did not expect.
  function described(v) {
    if (v === null) return 'null';
    if (typeof v === 'boolean') return `boolean \`${v}\``;
    if (typeof v === 'number') return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
    if (typeof v === 'string') return `string ${JSON.stringify(v)}`;
    if (Array.isArray(v)) return 'sequence';
    return 'map';
  }
  const invalidType = (v, expected) => `invalid type: ${described(v)}, expected ${expected}`;

  // The reader's text for one present, non-null value; null when it reads.
  function checkArg(type, v) {
    switch (type) {
      case 'text':
      case 'optional_text':
      case 'enum':
      case 'optional_enum':
        return typeof v === 'string' ? null : invalidType(v, 'a string');
      case 'bool':
        return typeof v === 'boolean' ? null : invalidType(v, 'a boolean');
      case 'unsigned':
        if (Number.isInteger(v) && v < 0) return `invalid value: integer \`${v}\`, expected u64`;
        return Number.isInteger(v) ? null : invalidType(v, 'u64');
      case 'optional_u32':
        if (Number.isInteger(v) && (v < 0 || v > 0xffffffff)) return `invalid value: integer \`${v}\`, expected u32`;
        return Number.isInteger(v) ? null : invalidType(v, 'u32');
      case 'text_list':
        if (!Array.isArray(v)) return invalidType(v, 'a sequence');
        for (const item of v) if (typeof item !== 'string') return invalidType(item, 'a string');
        return null;
      default:
        return null;
    }
  }

  // The refusal the core gives for the first argument it cannot read, or null.
  function readArgs(cmd, args) {
    const spec = contract.commands[cmd];
    if (!spec) return null;
    for (const { key, type } of spec.args) {
      const refuse = (why) => `invalid args \`${key}\` for command \`${cmd}\`: ${why}`;
      const present = Object.prototype.hasOwnProperty.call(args, key);
      const v = args[key];
      if (!present || v === null || v === undefined) {
        if (type.startsWith('optional_')) continue;
        if (!present || v === undefined) return refuse(`command ${cmd} missing required key ${key}`);
        return refuse(invalidType(v, type === 'value' ? 'a value' : 'a value of its type'));
      }
      if (cmd.startsWith('frame:')) {
        if (typeof v !== 'string') return refuse('invalid type: expected a string');
        continue;
      }
      const why = checkArg(type, v);
      if (why) return refuse(why);
    }
    return null;
  }

  const greeting = config.greeting ?? {};
  const defaults = {
    client_platform: { result: 'macos' },
    // A core that has just started: the sign-in is still being checked.
    sign_in_state: { result: { state: 'checking' } },
    stored_sign_in: { result: { stored: false, email: null } },
    organization_state: { result: { state: 'idle' } },
    appearance: { result: 'system' },
    reduced_transparency: { result: false },
    log_window_error: { result: null },
    report_window_error: { result: null },
    'frame:is_maximized': { result: false },
    'frame:is_minimized': { result: false },
    'frame:minimize': { result: null },
    'frame:close': { result: null },
    'frame:toggle_maximize': { result: null },
    'frame:internal_toggle_maximize': { result: null },
    'frame:start_dragging': { result: null },
  };
  const answers = { ...defaults, ...(config.answers ?? {}) };

  const stub = {
    label,
    calls: [],
    violations: [],
    // Calls that the core would refuse for their arguments.
    refusals: [],
    listening: new Set(),
    listenedOnce: false,
    queued: [],
    manual: new Map(),
    onListen: { ...(config.onListen ?? {}) },
    /** Sends an event to the page; queued until the page has listened at least once. */
    emit(name, payload) {
      if (!stub.listenedOnce) {
        stub.queued.push([name, payload]);
        return;
      }
      if (!stub.listening.has(name)) return;
      setTimeout(() => window.__teskDispatch?.(name, JSON.parse(JSON.stringify(payload ?? null))), 0);
    },
    /** Answers the oldest waiting call of a manual command. */
    release(cmd, outcome) {
      const waiting = stub.manual.get(cmd) ?? [];
      const next = waiting.shift();
      if (!next) return false;
      if ('error' in outcome) next.reject(new Error(outcome.error));
      else next.resolve(JSON.parse(JSON.stringify(outcome.result ?? null)));
      return true;
    },
    waitingCount(cmd) {
      return (stub.manual.get(cmd) ?? []).length;
    },
    callsOf(cmd) {
      return stub.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };
  window.__stub = stub;

  document.addEventListener('securitypolicyviolation', (e) => {
    stub.violations.push({ directive: e.violatedDirective, blocked: e.blockedURI, sample: e.sample });
  });

  function answer(cmd, args) {
    if (cmd === 'frame:listen') {
      stub.listening.add(args.event);
      const firstTime = !stub.listenedOnce;
      stub.listenedOnce = true;
      const sends = stub.onListen[args.event] ?? [];
      delete stub.onListen[args.event];
      setTimeout(() => {
        for (const payload of sends) stub.emit(args.event, payload);
        if (firstTime) for (const [name, payload] of stub.queued.splice(0)) stub.emit(name, payload);
      }, 0);
      return Promise.resolve(null);
    }
    if (cmd === 'frame:unlisten') {
      stub.listening.delete(args.event);
      return Promise.resolve(null);
    }
    if (cmd === 'greet_core' && !('greet_core' in (config.answers ?? {}))) {
      if (greeting.sendEvent !== false) {
        stub.emit('core:greeting', { version: '0.1.18', window: greeting.eventWindow ?? label });
      }
      return Promise.resolve({ version: '0.1.18', window: greeting.answerWindow ?? label });
    }
    const entry = answers[cmd];
    // What today's core answers for a command without serving code.
    if (!entry) return Promise.reject(new Error(`the command ${cmd} is not available in this build yet`));
    if (entry.manual) {
      return new Promise((resolve, reject) => {
        const list = stub.manual.get(cmd) ?? [];
        list.push({ resolve, reject });
        stub.manual.set(cmd, list);
      });
    }
    if ('error' in entry) return Promise.reject(new Error(entry.error));
    return Promise.resolve(JSON.parse(JSON.stringify(entry.result ?? null)));
  }

  window.webkit = {
    messageHandlers: {
      tesk: {
        postMessage(message) {
          const { cmd, args } = JSON.parse(JSON.stringify(message));
          stub.calls.push({ cmd, args });
          if (!granted.has(cmd)) return Promise.reject(new Error(`Command ${cmd} not allowed by ACL`));
          const refusal = readArgs(cmd, args ?? {});
          if (refusal) {
            stub.refusals.push({ cmd, refusal });
            return Promise.reject(new Error(refusal));
          }
          return answer(cmd, args ?? {});
        },
      },
    },
  };
}
