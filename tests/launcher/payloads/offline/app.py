import quorvane_probe
print("probe", quorvane_probe.VALUE)
