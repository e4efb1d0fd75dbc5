#!/usr/bin/python3
"""Signs in with a real browser: headless Chromium driven by Selenium loads
the login page in English and Chinese, signs in at the real OpenID provider
and lands on the web client with the session cookie set.

    browser_test.py <httpapi_browser_host> <artefact directory>

Screenshots of the login page are kept in the artefact directory.
"""
import os
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait


def main():
    host_program, artefacts = sys.argv[1], sys.argv[2]
    os.makedirs(artefacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="browser-test-")
    profile = tempfile.mkdtemp(prefix="browser-profile-")
    host = subprocess.Popen([host_program, work], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = host.stdout.readline().strip()
        assert line.startswith("ready "), line
        base = "http://127.0.0.1:" + line.split()[1]

        options = webdriver.ChromeOptions()
        for arg in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    "--disable-dev-shm-usage", "--window-size=1000,800", "--user-data-dir=" + profile):
            options.add_argument(arg)
        options.binary_location = "/usr/bin/chromium"
        driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        try:
            run(driver, base, artefacts)
        except Exception:
            # Where the browser stands, for the log of a failed run.
            print("failed at URL:", driver.current_url)
            print(driver.page_source)
            driver.save_screenshot(os.path.join(artefacts, "failure.png"))
            raise
        finally:
            driver.quit()
    finally:
        host.stdin.close()
        host.wait(timeout=30)
    print("browser sign-in passed; screenshots in", artefacts)


def run(driver, base, artefacts):
    driver.set_page_load_timeout(30)
    # What the platform's ingress adds to every request.
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                           {"headers": {"X-ZR-User-ID": "gw-1", "X-Forwarded-Proto": "http"}})
    agent = driver.execute_script("return navigator.userAgent")

    def language(lang):
        driver.execute_cdp_cmd("Network.setUserAgentOverride", {"userAgent": agent, "acceptLanguage": lang})

    # English: a deep link without a session ends on the login page.
    language("en-GB")
    driver.get(base + "/plans?tab=2")
    assert "/auth/login?return_to=" in driver.current_url, driver.current_url
    assert driver.find_element(By.TAG_NAME, "html").get_attribute("lang") == "en-US"
    button = driver.find_element(By.CSS_SELECTOR, "button[type=submit]")
    assert button.text == "Continue with Vorrel OIDC", button.text
    assert driver.find_element(By.ID, "login-heading").text == "Protect application data after you sign in."
    driver.save_screenshot(os.path.join(artefacts, "login-en.png"))

    # Chinese, with the notice of a cleared session.
    language("zh-CN,en;q=0.8")
    driver.get(base + "/auth/login?reason=identity_mismatch&return_to=%2Fplans%3Ftab%3D2")
    assert driver.find_element(By.TAG_NAME, "html").get_attribute("lang") == "zh-CN"
    assert driver.find_element(By.CSS_SELECTOR, "button[type=submit]").text == "使用沃瑞尔 OIDC 登录"
    assert "请重新登录" in driver.find_element(By.CSS_SELECTOR, ".notice p").text
    driver.save_screenshot(os.path.join(artefacts, "login-zh.png"))

    # Sign in at the provider's development login.
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    provider_sign_in(driver, base, "erin")
    WebDriverWait(driver, 20).until(lambda d: d.current_url.startswith(base + "/plans"))
    assert driver.current_url == base + "/plans?tab=2", driver.current_url
    assert driver.title == "Backup client", driver.title
    cookie = driver.get_cookie("vorrel_backup_session")
    assert cookie and cookie["httpOnly"] and cookie["secure"], cookie
    driver.save_screenshot(os.path.join(artefacts, "client.png"))

    # The session works for the JSON interface too.
    driver.get(base + "/api/session")
    assert '"uid":"erin"' in driver.page_source, driver.page_source

    # The same browser signs out and in again, as another name: the
    # provider, which knows the browser as erin by now, asks for the name
    # all the same.
    status = driver.execute_script("return fetch('/auth/logout', {method: 'POST'}).then(r => r.status)")
    assert status == 204, status
    driver.get(base + "/auth/login?return_to=%2F")
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    provider_sign_in(driver, base, "frank")
    WebDriverWait(driver, 20).until(lambda d: d.current_url == base + "/")
    driver.get(base + "/api/session")
    assert '"uid":"frank"' in driver.page_source, driver.page_source


def provider_sign_in(driver, base, name):
    """Fills in the provider's login form with name and presses Continue on
    its consent page, which sends the browser back to the service."""
    wait = WebDriverWait(driver, 20)
    wait.until(ec.presence_of_element_located((By.NAME, "login")))
    driver.find_element(By.NAME, "login").send_keys(name)
    driver.find_element(By.NAME, "password").send_keys("any")
    driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
    # Another name first passes the provider's own sign-out of the one it
    # knew, a page that submits itself; then the consent page.
    consent = (By.CSS_SELECTOR, "input[name=prompt][value=consent]")
    wait.until(lambda d: d.current_url.startswith(base) or d.find_elements(*consent))
    if not driver.current_url.startswith(base):
        driver.find_element(By.CSS_SELECTOR, "button[type=submit]").click()


if __name__ == "__main__":
    main()
