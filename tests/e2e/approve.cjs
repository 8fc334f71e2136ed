// The editor's part of connecting a device, in a real Chromium (Debian's,
// driven by playwright-core): open the connection page that the app opened,
// sign in, check the device code against the one the app shows, approve.
//
//   node approve.cjs URL USERNAME PASSWORD DEVICE_CODE SCREENSHOT
//
// The newsroom's certificate comes from a local test authority that the
// browser's own store does not hold, so certificate errors are ignored here;
// the app itself verifies the certificate against that authority.
const { chromium } = require("playwright-core");

async function main() {
  const [url, username, password, code, screenshot] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-dev-shm-usage"],
  });
  try {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    await page.goto(url);
    if (await page.locator("#password").count()) {
      await page.fill("#username", username);
      await page.fill("#password", password);
      await Promise.all([page.waitForURL(/\/connect\?/), page.click("button[type=submit]")]);
    }
    const shown = (await page.locator("#device-code").innerText()).trim();
    if (shown !== code) {
      throw new Error(`the page shows device code ${shown}, the app ${code}`);
    }
    await Promise.all([page.waitForURL(/approved=1/), page.click("#approve")]);
    const state = (await page.locator("#device-state").innerText()).trim();
    await page.screenshot({ path: screenshot, fullPage: true });
    console.log(state);
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error.stack || String(error));
  process.exit(1);
});
