// Drives Debian's Chromium through the newsroom like an editor would.
//
//   node browser.mjs connect '{"url": ..., "username": ..., "password": ..., "spki": ..., "screenshot": ...}'
//     opens the connection page the app produced, signs in, checks the
//     device code, screenshots the page and approves the device.
//   node browser.mjs review '{"base": ..., "title": ..., "username": ..., "password": ...,
//                             "spki": ..., "reviewShot": ..., "publicShot": ...}'
//     signs in, finds the submission in the review queue, opens its own page,
//     screenshots it, approves it and checks that the public page shows it.
//   node browser.mjs corrections '{"base": ..., "id": ..., "username": ..., "password": ...,
//                                  "spki": ..., "screenshot": ...}'
//     signs in, opens the review page of a corrected submission and reads the
//     passages shown side by side.
//   node browser.mjs quotes '{"base": ..., "title": ..., "username": ..., "password": ...,
//                             "spki": ..., "screenshot": ...}'
//     signs in, narrows the queue to stories with a quotation not found,
//     opens the story and reads each quotation's state.
//
// Prints one JSON object with what it saw; exits non-zero on any failure.

import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'newsroom', 'package.json'));
const { chromium } = require('playwright-core');

const [command, json] = process.argv.slice(2);
const args = JSON.parse(json);

const browser = await chromium.launch({
  executablePath: process.env.QUORVANE_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-default-apps',
    '--no-first-run',
    // Trust exactly the newsroom's own certificate key, nothing else.
    `--ignore-certificate-errors-spki-list=${args.spki}`,
  ],
});

async function signIn(page) {
  await page.waitForURL(/\/login\?next=/);
  await page.fill('#username', args.username);
  await page.fill('#password', args.password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const result = {};

  if (command === 'connect') {
    await page.goto(args.url);
    await signIn(page);
    result.code = (await page.textContent('#device-code')).trim();
    result.before = (await page.textContent('#device-state')).trim();
    await page.screenshot({ path: args.screenshot, fullPage: true });
    await Promise.all([page.waitForNavigation(), page.click('#approve')]);
    result.after = (await page.textContent('#device-state')).trim();
    result.url = page.url();
  } else if (command === 'review') {
    await page.goto(`${args.base}/review`);
    await signIn(page);
    const listed = page.locator('section.submission', { hasText: args.title });
    await listed.waitFor();
    await Promise.all([page.waitForNavigation(), listed.getByRole('link', { name: args.title }).click()]);
    const item = page.locator('section.submission', { hasText: args.title });
    result.checkAudio = await item.locator('.segment.check .mark').count();
    result.timestamps = await item.locator('.segment .time').allTextContents();
    result.turns = await item.locator('.turn').allTextContents();
    result.speakerNote = (await item.locator('#speaker-note').allTextContents()).join('');
    await page.screenshot({ path: args.reviewShot, fullPage: true });
    await Promise.all([page.waitForNavigation(),
                       item.getByRole('button', { name: 'Approve and publish' }).click()]);
    result.stillPending = await page.locator('section.submission', { hasText: args.title }).count();
    await page.goto(`${args.base}/`);
    result.published = await page.locator('article.story h2', { hasText: args.title }).count();
    await page.screenshot({ path: args.publicShot, fullPage: true });
  } else if (command === 'corrections') {
    // The review page of a submission the reporter corrected after sending.
    await page.goto(`${args.base}/review/${args.id}`);
    await signIn(page);
    result.note = (await page.locator('#corrected-note').allTextContents()).join('').trim();
    result.rows = [];
    for (const row of await page.locator('#corrections tr.change').all()) {
      result.rows.push({
        before: (await row.locator('td.before del').textContent()).trim(),
        after: (await row.locator('td.after ins').textContent()).trim(),
      });
    }
    result.names = (await page.locator('#speaker-names').allTextContents()).join('').replace(/\s+/g, ' ').trim();
    await page.screenshot({ path: args.screenshot, fullPage: true });
  } else if (command === 'quotes') {
    await page.goto(`${args.base}/review?quotes=unfound`);
    await signIn(page);
    const listed = page.locator('section.submission', { hasText: args.title });
    await listed.waitFor();
    result.flag = (await listed.locator('.quote-flag').textContent()).trim();
    await Promise.all([page.waitForNavigation(), listed.getByRole('link', { name: args.title }).click()]);
    const quotes = page.locator('#quotations li.quote');
    result.quotes = [];
    for (let index = 0; index < await quotes.count(); index++) {
      const quote = quotes.nth(index);
      result.quotes.push({
        text: (await quote.locator('q').first().textContent()).trim(),
        found: (await quote.getAttribute('class')).split(' ').includes('found'),
        state: (await quote.locator('.state').textContent()).trim(),
        closest: (await quote.locator('.closest').allTextContents()).join('').trim(),
        border: await quote.evaluate((node) => getComputedStyle(node).borderLeftWidth),
      });
    }
    await page.locator('#quotations').scrollIntoViewIfNeeded();
    await page.screenshot({ path: args.screenshot, fullPage: true });
  } else {
    throw new Error(`unknown command ${command}`);
  }
  console.log(JSON.stringify(result));
} finally {
  await browser.close();
}
