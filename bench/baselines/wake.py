#!/usr/bin/env python3
# Subscribe-and-wake as a short script would do it, the yardstick bench/run.sh holds the terminal
# against: paho-mqtt over WebSocket (TLS), the account's command topic, eleven magic packets
# 100 ms apart for a wake command and a reply after them. No signature checks.
#   wake.py BROKER_PORT UDP_PORT CA_FILE
import json
import socket
import sys
import threading
import time

import paho.mqtt.client as mqtt

broker_port, udp_port, ca_file = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
topic = 'wol/demo'
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)


def reply(client, cmd, msg):
    client.publish(topic + '/Re', json.dumps({'user': 'demo', 'code': 0, 'type': cmd.get('type'), 'msg': msg}), qos=1)


def wake(client, cmd):
    packet = b'\xff' * 6 + bytes.fromhex(cmd['mac'].replace(':', '').replace('-', '')) * 16
    start = time.monotonic()
    for i in range(11):
        time.sleep(max(0.0, start + i * 0.1 - time.monotonic()))
        udp.sendto(packet, ('127.0.0.1', udp_port))
    reply(client, cmd, 'woken')


def on_connect(client, userdata, flags, rc, *rest):
    client.subscribe(topic, qos=1)


def on_subscribe(client, *rest):
    print('subscribed', flush=True)


def on_message(client, userdata, message):
    cmd = json.loads(message.payload)
    if cmd.get('code') != 100001:
        return
    if not cmd.get('mac'):
        reply(client, cmd, 'no MAC')
        return
    threading.Thread(target=wake, args=(client, cmd), daemon=True).start()


# paho-mqtt 2 wants the callback style named; 1.x has no such argument.
style = [mqtt.CallbackAPIVersion.VERSION1] if hasattr(mqtt, 'CallbackAPIVersion') else []
client = mqtt.Client(*style, client_id='bench-python', transport='websockets')
client.ws_set_options(path='/mqtt')
client.tls_set(ca_certs=ca_file)
client.on_connect, client.on_subscribe, client.on_message = on_connect, on_subscribe, on_message
client.connect('127.0.0.1', broker_port)
client.loop_forever()
