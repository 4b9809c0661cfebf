# Draws the tray icons (application, normal, busy, warning) as PNG files at the hicolor sizes:
#   python3 make_icons.py hicolor
import math, os, struct, sys, zlib

def png(path, size, pixels):
    raw = b''.join(b'\x00' + bytes(pixels[y*size*4:(y+1)*size*4]) for y in range(size))
    def chunk(t, d):
        return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xffffffff)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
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

out = sys.argv[1]
for size in (16, 22, 32, 48, 256):
    folder = os.path.join(out, '%dx%d' % (size, size), 'apps')
    os.makedirs(folder, exist_ok=True)
    n = 4
    for name, layers in icons.items():
        px = []
        for y in range(size):
            for x in range(size):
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
        png(os.path.join(folder, name + '.png'), size, px)
