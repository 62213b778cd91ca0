select id,title, content, slug, original_url, source_id, created_at from articles where created_at >= :day and created_at < :next and LENGTH(content) > 10 order by id desc;
