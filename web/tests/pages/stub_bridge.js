// A stand-in for the program's command bridge, installed into the page before
// any of its scripts run. It answers commands from a table, enforces the
// window grants, records every call and queues events until the page listens,
// as the framework does. Tests drive it through `window.__stub`.
//
// Installed as `(STUB)(config)`; config: {
//   answers: {cmd: {result} | {error} | {manual: true}},   // overrides
//   greeting: {answerWindow?, eventWindow?, sendEvent?: boolean},
//   onListen: {event: [payload, ...]},                       // sent once the page listens
// }
(config) => {
  const label = location.pathname.startsWith('/windows/session/') ? 'session' : 'opening';
  const OPENING_ONLY = [
    'sign_in_state', 'stored_sign_in', 'start_sign_in', 'retry_renewal', 'desktop_sign_out',
    'organization_state', 'retry_organization', 'refresh_organization', 'choose_organization',
    'account_integrations', 'open_help_page', 'support_contact', 'send_support_request',
    'document_readiness', 'document_list', 'upload_dropped_documents', 'document_replace',
    'document_delete', 'folder_list', 'folder_create', 'folder_rename', 'folder_delete',
    'document_move', 'one_time_notices', 'dismiss_one_time_notice', 'microphone_access',
    'open_microphone_privacy', 'open_sound_settings', 'audio_test_step', 'detected_apps',
    'headset_signal', 'start_audio_test', 'stop_audio_test', 'finish_audio_test',
    'start_session', 'search_crm_customer', 'load_crm_context', 'interrupted_session',
    'resume_session', 'open_history', 'history_list', 'delete_history_session', 'update_now',
    'update_state', 'check_for_update', 'capture_exclusion', 'global_shortcuts',
    'change_global_shortcut', 'restore_global_shortcuts', 'taskbar_button',
    'set_taskbar_button', 'set_appearance',
  ];
  const SESSION_ONLY = [
    'end_session', 'keep_session_open', 'continue_session', 'switch_app', 'session_summary',
    'retry_session_summary', 'history_summary', 'panel_whole_cards', 'quit_app',
    'frame:clipboard_write_text',
  ];
  const BOTH = [
    'greet_core', 'client_platform', 'open_organization_page', 'retry_history_summary',
    'download_transcript', 'appearance', 'log_window_error', 'report_window_error',
    'reduced_transparency', 'frame:listen', 'frame:unlisten', 'frame:close', 'frame:minimize',
    'frame:toggle_maximize', 'frame:internal_toggle_maximize', 'frame:is_maximized',
    'frame:is_minimized', 'frame:start_dragging',
  ];
  const granted = new Set([...BOTH, ...(label === 'opening' ? OPENING_ONLY : SESSION_ONLY)]);

  const greeting = config.greeting ?? {};
  const defaults = {
    client_platform: { result: 'macos' },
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
    if (!entry) return Promise.reject(new Error(`Command ${cmd}\n not found`));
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
          return answer(cmd, args ?? {});
        },
      },
    },
  };
}
