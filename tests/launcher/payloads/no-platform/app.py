import sys
print("fixture app", sys.argv[1:])
