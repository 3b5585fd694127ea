"""The test server of the card back-end as the checks start it."""

import subprocess


def start(server_path, eni, state, folder):
    """Starts backend_server in folder; (process, port), port "" when it did not come up."""
    server = subprocess.Popen([server_path, eni, str(state), folder], stdout=subprocess.PIPE, text=True)
    # The library's own lines come first; the port is the first number.
    for line in server.stdout:
        if line.strip().isdigit():
            return server, line.strip()
    return server, ""
