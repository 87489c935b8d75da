"""The system tests' sandbox: a private system bus, a real or fake logind,
pam_wrapper stacks, test accounts, fake outside tools, and the daemon itself,
each started for real and torn down by pid.

Every wait here has a deadline; nothing blocks a test run forever.
"""
