// Runs the progress page's own script against the live server with a minimal
// document: prints the status paragraph's text every 250 ms for `seconds`,
// and fails when the script ever writes markup.
const vm = require("vm");
const [origin, pagePath, seconds] = process.argv.slice(2);

(async () => {
  const html = await (await fetch(origin + pagePath)).text();
  const script = html.match(/<script>([\s\S]*?)<\/script>/)[1];
  const element = {
    text: "Starting…",
    get textContent() { return this.text; },
    set textContent(value) { this.text = String(value); },
    set innerHTML(value) { console.log("markup:" + value); process.exitCode = 3; },
  };
  const context = {
    document: { getElementById: (id) => (id === "status" ? element : null) },
    location: { pathname: pagePath },
    fetch: (url, options) => fetch(new URL(url, origin), options),
    setInterval,
    console,
  };
  vm.runInNewContext(script, context);
  const timer = setInterval(() => console.log("text:" + JSON.stringify(element.text)), 250);
  setTimeout(() => { clearInterval(timer); process.exit(process.exitCode || 0); }, seconds * 1000);
})();
