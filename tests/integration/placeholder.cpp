// Integration tests drive a control through the automation driver.
