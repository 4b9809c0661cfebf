# Draws the tray icons (application, normal, busy, warning) as PNG files at the hicolor sizes:
#   python3 make_icons.py hicolor
# and, given a second folder, the pictures of the set-up window, the Control Center's pages and
# its list views into it.
import math, os, struct, sys, zlib

def png(path, width, pixels, height=None):
    height = height or width
    raw = b''.join(b'\x00' + bytes(pixels[y*width*4:(y+1)*width*4]) for y in range(height))
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
    data += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(data)

def circle(cx, cy, r):
    return lambda x, y: (x-cx)**2 + (y-cy)**2 <= r*r

def ring(cx, cy, r1, r2):
    return lambda x, y: r1*r1 <= (x-cx)**2 + (y-cy)**2 <= r2*r2

def polygon(pts):
    def inside(x, y):
        c = False
        j = len(pts) - 1
        for i in range(len(pts)):
            xi, yi = pts[i]; xj, yj = pts[j]
            if (yi > y) != (yj > y) and x < (xj-xi)*(y-yi)/(yj-yi) + xi:
                c = not c
            j = i
        return c
    return inside

def segment(ax, ay, bx, by, w):
    def near(x, y):
        dx, dy = bx-ax, by-ay
        t = max(0, min(1, ((x-ax)*dx + (y-ay)*dy) / (dx*dx + dy*dy)))
        return (x-ax-t*dx)**2 + (y-ay-t*dy)**2 <= w*w
    return near

def union(*fs):
    return lambda x, y: any(f(x, y) for f in fs)

BLUE = (22, 96, 170, 255)
DARKBLUE = (10, 58, 110, 255)
GREEN = (38, 150, 70, 255)
AMBER = (240, 170, 20, 255)
WHITE = (255, 255, 255, 255)
DARK = (50, 40, 20, 255)

up_arrow = union(polygon([(0.5, 0.22), (0.76, 0.5), (0.6, 0.5), (0.6, 0.76), (0.4, 0.76), (0.4, 0.5), (0.24, 0.5)]))
icons = {
    'quilletbackup': [(circle(0.5, 0.5, 0.47), DARKBLUE), (circle(0.5, 0.5, 0.40), BLUE), (up_arrow, WHITE)],
    'quilletbackup-normal': [(circle(0.5, 0.5, 0.47), GREEN),
                             (union(segment(0.28, 0.52, 0.44, 0.68, 0.065), segment(0.44, 0.68, 0.73, 0.34, 0.065)), WHITE)],
    'quilletbackup-busy': [(circle(0.5, 0.5, 0.47), BLUE), (ring(0.5, 0.5, 0.30, 0.38), WHITE), (up_arrow, WHITE)],
    'quilletbackup-warning': [(polygon([(0.5, 0.05), (0.97, 0.92), (0.03, 0.92)]), AMBER),
                              (segment(0.5, 0.35, 0.5, 0.62, 0.06), DARK), (circle(0.5, 0.77, 0.065), DARK)],
}

def render(size, layers, n=4, width=None):
    """size by size pixels (or width by size), shapes in units of the height."""
    width = width or size
    px = []
    for y in range(size):
        for x in range(width):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    fx = (x + (sx + 0.5) / n) / size
                    fy = (y + (sy + 0.5) / n) / size
                    color = None
                    for shape, c in layers:
                        if shape(fx, fy):
                            color = c
                    if color:
                        a = color[3] / 255.0
                        for k in range(3):
                            acc[k] += color[k] * a
                        acc[3] += a
            if acc[3] > 0:
                px += [round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(255 * acc[3] / (n*n))]
            else:
                px += [0, 0, 0, 0]
    return px

def strip(size, images):
    """Square images side by side, as one row of pixels per line."""
    rendered = [render(size, layers) for layers in images]
    px = []
    for y in range(size):
        for image in rendered:
            px += image[y*size*4:(y+1)*size*4]
    return px

out = sys.argv[1]
for size in (16, 22, 32, 48, 256):
    folder = os.path.join(out, '%dx%d' % (size, size), 'apps')
    os.makedirs(folder, exist_ok=True)
    for name, layers in icons.items():
        png(os.path.join(folder, name + '.png'), size, render(size, layers))

# The set-up window's pictures (bitmaps 163 and 164), the Control Center's page pictures
# (135, 155, 156, 157), its list images (168, 170) and the main window's banner (132), on a
# transparent background:
#   python3 make_icons.py hicolor ../bitmaps
if len(sys.argv) > 2:
    badge = [(circle(0.78, 0.78, 0.22), WHITE), (circle(0.78, 0.78, 0.18), GREEN),
             (union(segment(0.68, 0.79, 0.75, 0.86, 0.03), segment(0.75, 0.86, 0.89, 0.70, 0.03)), WHITE)]
    bitmaps = {'setup-picture': (64, icons['quilletbackup'] + badge), 'check-mark': (16, icons['quilletbackup-normal'])}
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, (size, layers) in bitmaps.items():
        png(os.path.join(sys.argv[2], name + '.png'), size, render(size, layers))
    RED = (200, 40, 40, 255)
    GREY = (150, 150, 150, 255)
    PAGE = (250, 250, 255, 255)
    rect = lambda x0, y0, x1, y1: (lambda x, y: x0 <= x <= x1 and y0 <= y <= y1)
    tick = lambda ax, ay, w: union(segment(ax, ay, ax+0.08, ay+0.08, w), segment(ax+0.08, ay+0.08, ax+0.225, ay-0.09, w))
    pages = {
        # Status: a gauge.
        'status-page': [(circle(0.5, 0.55, 0.42), DARKBLUE), (circle(0.5, 0.55, 0.35), WHITE),
                        (segment(0.5, 0.55, 0.72, 0.36, 0.04), BLUE), (circle(0.5, 0.55, 0.06), DARKBLUE)],
        # Backup Settings: three bars of rising priority.
        'backup-settings-page': [(rect(0.12, 0.62, 0.30, 0.90), GREEN), (rect(0.41, 0.40, 0.59, 0.90), BLUE),
                                 (rect(0.70, 0.14, 0.88, 0.90), DARKBLUE)],
        # Options: a list of ticked boxes.
        'options-page': [(rect(0.14, 0.06, 0.86, 0.94), DARKBLUE), (rect(0.18, 0.10, 0.82, 0.90), PAGE)] +
                        [(tick(0.24, 0.22 + 0.25*i, 0.035), GREEN) for i in range(3)] +
                        [(rect(0.50, 0.19 + 0.25*i, 0.74, 0.23 + 0.25*i), GREY) for i in range(3)],
        # Restore: an arrow down into a tray.
        'restore-page': [(union(rect(0.10, 0.62, 0.18, 0.90), rect(0.82, 0.62, 0.90, 0.90), rect(0.10, 0.82, 0.90, 0.90)), DARKBLUE),
                         (polygon([(0.5, 0.74), (0.76, 0.46), (0.6, 0.46), (0.6, 0.10), (0.4, 0.10), (0.4, 0.46), (0.24, 0.46)]), GREEN)],
    }
    for name, layers in pages.items():
        png(os.path.join(sys.argv[2], name + '.png'), 64, render(64, layers))
    deleted = [(circle(0.5, 0.5, 0.47), GREY), (union(segment(0.3, 0.3, 0.7, 0.7, 0.07), segment(0.7, 0.3, 0.3, 0.7, 0.07)), RED)]
    lists = {
        # Backed up Files: backed up, awaiting, error.
        'files-list': [icons['quilletbackup-normal'], icons['quilletbackup-busy'], icons['quilletbackup-warning']],
        # Restore items: backed up, deleted.
        'restore-items-list': [icons['quilletbackup-normal'], deleted],
    }
    for name, images in lists.items():
        png(os.path.join(sys.argv[2], name + '.png'), 16 * len(images), strip(16, images), 16)
    # The banner: the application's icon; the window writes its name beside it. It shows no
    # state: the Status page does.
    png(os.path.join(sys.argv[2], 'banner.png'), 48, render(48, icons['quilletbackup']), 48)
