"""A private nginx on a loopback port, serving one folder: the reference the companion's HTTP
figures are held against."""

import grp
import os
import pwd

from .fetch import answers
from .run import die, read_text, wait_until


def start_nginx(run, folder, port, root, default_type, sendfile=False, ready_url=None):
    """Starts nginx with its configuration, logs and temporary files in `folder`, and waits
    until `ready_url` answers."""
    # As root, nginx's workers would otherwise run as "nobody", who may not read `root`.
    user = "user %s %s;" % (pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name) \
        if os.getuid() == 0 else ""
    transfer = "  sendfile on;\n  tcp_nopush on;\n" if sendfile else ""
    temp = "".join("  %s_temp_path %s/%s;\n" % (kind, folder, name) for kind, name in
                   (("client_body", "client_body"), ("proxy", "proxy"), ("fastcgi", "fastcgi"),
                    ("uwsgi", "uwsgi"), ("scgi", "scgi")))
    error_log = os.path.join(folder, "error.log")
    config = os.path.join(folder, "nginx.conf")
    with open(config, "w") as f:
        f.write(f"""{user}
worker_processes auto;
daemon off;
pid {folder}/nginx.pid;
error_log {error_log} warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
{transfer}{temp}  server {{
    listen 127.0.0.1:{port};
    root {root};
    default_type {default_type};
  }}
}}
""")
    proc = run.start(["nginx", "-p", folder, "-e", error_log, "-c", config])
    if not wait_until(10, lambda: answers(ready_url)):
        die("nginx did not start: " + read_text(error_log))
    return proc
