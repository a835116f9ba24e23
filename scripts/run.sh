#!/usr/bin/env bash
echo "make run: the service is not built yet" >&2
exit 1
