#!/usr/bin/env python3
# Signs the requests it reads (a JSON list on standard input) with botocore's S3 signer at a fixed time and writes
# each Authorization header (a JSON list on standard output): another signer to hold ours against.
import datetime
import json
import sys

import botocore.auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
from botocore.utils import percent_encode


class FixedClock(datetime.datetime):
    when = None

    @classmethod
    def utcnow(cls):
        return cls.when


class NoPayloadSigning:
    s3 = {"payload_signing_enabled": False}


botocore.auth.datetime.datetime = FixedClock
if hasattr(botocore.auth, "get_current_datetime"):  # later botocore reads the clock through this
    botocore.auth.get_current_datetime = lambda: FixedClock.when
out = []
for case in json.load(sys.stdin):
    FixedClock.when = FixedClock.utcfromtimestamp(case["time"])
    # The request path as botocore's own serializer writes an S3 key: every byte but unreserved ones and "/".
    url = "http://" + case["host"] + percent_encode(case["path"], safe="/~")
    request = AWSRequest(method=case["method"], url=url, data=case["body"].encode(),
                         params=dict(case["query"]), headers=dict(case["headers"]))
    if not case["sign_payload"]:
        request.context["client_config"] = NoPayloadSigning()
    auth = botocore.auth.S3SigV4Auth(Credentials(case["access"], case["secret"]), "s3", case["region"])
    auth.add_auth(request)
    out.append({"authorization": request.headers["Authorization"],
                "amz_date": request.headers["X-Amz-Date"],
                "content_sha256": request.headers["X-Amz-Content-SHA256"]})
json.dump(out, sys.stdout)
