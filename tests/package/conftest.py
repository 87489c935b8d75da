def pytest_addoption(parser):
    parser.addoption("--deb-dir", default="build-deb", help="where scripts/package put the .deb files")
    parser.addoption("--root", default=None, help="a Debian 12 root file system to copy for each test")
