// The control interface tests and the demo drive the simulator with (the web page shares its
// port): the logs, faults, settings, commands, consoles, the service's task lists, packages and
// the broker's stop and start.
import { consoleDown, publishCommand, publishConsoleUp } from './commands.mjs';
import { BadRequest, answering, parseBodyObject, readBody } from './http.mjs';

// Replaces the service's list for a device (the last registered one by default).
function setTasks(sim, body) {
  const list = sim.tasksOf(body.jiqima ?? sim.lastDevice());
  list.clear();
  for (const spec of body.tasks ?? []) {
    const task = sim.serverTask(spec);
    list.set(task.id, task);
  }
  return [...list.values()];
}

// Replaces the machines of a device (the last registered one by default); each needs its MAC.
function setMachines(sim, body) {
  const list = sim.machinesOf(body.jiqima ?? sim.lastDevice());
  list.clear();
  for (const m of body.machines ?? []) {
    const mac = String(m.mac ?? '').toLowerCase();
    list.set(mac, { name: String(m.name ?? ''), mac, ip: String(m.ip ?? '') });
  }
  return [...list.values()];
}

// Each route resolves to what it answers (an empty object for undefined).
const routes = {
  'GET /requests': (sim) => sim.requests,
  'DELETE /requests': (sim) => sim.requests.clear(),
  'POST /faults': (sim, body) => {
    sim.faults.push({ times: 1, ...body });
  },
  'DELETE /faults': (sim) => {
    sim.faults = [];
  },
  'POST /settings': (sim, body) => Object.assign(sim.settings, body),
  'GET /devices': (sim) => Object.fromEntries(sim.devices),
  'GET /mqtt': (sim) => sim.broker.log,
  'GET /retained': (sim) => Object.fromEntries(sim.broker.retained),
  'POST /command': (sim, body) => {
    sim.page.changed();
    return publishCommand(sim, body);
  },
  'POST /console/up': (sim, body) => publishConsoleUp(sim, body),
  'GET /console/down': (sim, body, url) =>
    consoleDown(sim, url.searchParams.get('sid') ?? '', url.searchParams.get('user') ?? undefined),
  'GET /tasks': (sim) => [...sim.tasksOf(sim.lastDevice()).values()],
  'POST /tasks': (sim, body) => {
    sim.page.changed();
    return setTasks(sim, body);
  },
  'GET /machines': (sim, body, url) => [...sim.machinesOf(url.searchParams.get('jiqima') ?? sim.lastDevice()).values()],
  'POST /machines': (sim, body) => {
    sim.page.changed();
    return setMachines(sim, body);
  },
  // A request that cannot make a package is answered 400; a package that cannot be read (a
  // missing file) is answered with its error.
  'POST /packages': (sim, body) =>
    sim.addPackage(body).catch((err) => {
      if (err instanceof BadRequest) throw err;
      return { error: String(err) };
    }),
  'GET /reports': (sim) => sim.reports,
  'DELETE /reports': (sim) => sim.reports.clear(),
  'POST /broker/stop': (sim) => sim.broker.stop(),
  'POST /broker/start': async (sim) => {
    await sim.broker.start();
    return { broker: sim.broker.port };
  },
};

// The control server's handler: the web page's routes first, then the control routes.
export function controlHandler(sim) {
  return answering(async (req, res) => {
    if (await sim.page.handle(req, res)) return;
    const body = parseBodyObject(await readBody(req));
    const url = new URL(req.url, 'http://x');
    const route = Object.hasOwn(routes, `${req.method} ${url.pathname}`)
      ? routes[`${req.method} ${url.pathname}`]
      : null;
    if (!route) {
      res.writeHead(404);
      return res.end();
    }
    const answer = await route(sim, body, url);
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(answer ?? {}));
  });
}
