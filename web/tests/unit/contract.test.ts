// The page side against the core's side of the contract, which the build
// writes from the core's configuration and command table. A grant, an argument
// or the policy that changes in the core and not here fails these tests.
import { expect, test } from 'vitest';
import { contract } from '../contract.mjs';
import { COMMANDS } from '../../src/shared/commands';

test('every command the pages know has the grant and the arguments the core gives it', () => {
  const mismatches: string[] = [];
  for (const [name, spec] of Object.entries(COMMANDS)) {
    const granted = contract.grants[name];
    if (!granted) {
      mismatches.push(`${name}: granted to no window by the core`);
      continue;
    }
    if (JSON.stringify([...granted].sort()) !== JSON.stringify([...spec.windows].sort())) {
      mismatches.push(`${name}: the core grants ${granted.join(',')}, the pages expect ${spec.windows.join(',')}`);
    }
    const core = contract.commands[name];
    const page = Object.entries(spec.args).map(([key, type]) => ({ key, type }));
    if (!core || JSON.stringify(core.args) !== JSON.stringify(page)) {
      mismatches.push(`${name}: the core reads ${JSON.stringify(core?.args)}, the pages send ${JSON.stringify(page)}`);
    }
  }
  for (const name of Object.keys(contract.grants)) {
    if (!(name in COMMANDS)) mismatches.push(`${name}: granted by the core, unknown to the pages`);
  }
  expect(mismatches).toEqual([]);
});

test('the core has the 70 commands of the program and the 10 of the framework', () => {
  const names = Object.keys(contract.commands);
  expect(names.filter((n) => !n.startsWith('frame:'))).toHaveLength(70);
  expect(names.filter((n) => n.startsWith('frame:'))).toHaveLength(10);
  const only = (label: string) => Object.values(contract.grants).filter((g) => g.length === 1 && g[0] === label);
  expect(only('opening')).toHaveLength(52);
  expect(only('session')).toHaveLength(10); // 9 of the program and the clipboard
  expect(Object.values(contract.grants).filter((g) => g.length === 2)).toHaveLength(18);
});

test('the pages are built for the policy and headers the program serves them with', () => {
  // The pages define the one trusted-types policy, load nothing from elsewhere
  // and connect to nothing but the bridge: a change here needs the pages checked.
  expect(contract.policy).toBe(
    "base-uri 'none'; connect-src tesk://localhost; default-src 'self'; form-action 'none'; " +
      "require-trusted-types-for 'script'; trusted-types svelte-trusted-html",
  );
  expect(contract.headers).toEqual({
    'Content-Security-Policy': contract.policy,
    'X-Content-Type-Options': 'nosniff',
    'Cache-Control': 'no-store',
  });
  expect(contract.origin).toBe('tesk://localhost');
  expect(contract.windows).toEqual([
    { label: 'opening', page: 'windows/opening/index.html' },
    { label: 'session', page: 'windows/session/index.html' },
  ]);
});
